-- A condition's operand nested far deeper than the stack has room for one
-- frame per level, compared in a generic plan (the conditions are copied
-- when the scan starts, with the parameter's value filled in) from as deep
-- in the stack as the server lets a function recurse. The backend must
-- answer, never crash.
CREATE EXTENSION ostrel;
CREATE SERVER deep_srv FOREIGN DATA WRAPPER ostrel_fdw;
CREATE FOREIGN TABLE deep_ft (j jsonb) SERVER deep_srv;

-- The deepest stack the server allows: max_stack_depth at its maximum for
-- this process's stack limit (lowered until the server accepts it).
DO $$
DECLARE
  kb integer := 65536;
BEGIN
  LOOP
    BEGIN
      PERFORM set_config('max_stack_depth', kb || 'kB', false);
      EXIT;
    EXCEPTION WHEN invalid_parameter_value THEN
      kb := kb - 128;
    END;
  END LOOP;
END $$;

-- Recurses `levels` times, then scans with the document as a parameter.
CREATE FUNCTION pg_temp.scan_at_depth(levels integer, doc jsonb) RETURNS bigint
LANGUAGE plpgsql SET plan_cache_mode = force_generic_plan AS $$
BEGIN
  IF levels > 0 THEN
    RETURN pg_temp.scan_at_depth(levels - 1, doc);
  END IF;
  RETURN (SELECT count(*) FROM deep_ft WHERE j = doc);
END $$;

-- The largest recursion the server accepts, found by bisection; the scan
-- runs at every depth tried, the last ones within a frame of the limit.
CREATE FUNCTION pg_temp.scan_near_stack_limit(doc jsonb) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  low integer := 0;      -- a depth that worked
  high integer := 1;     -- a depth that failed, once one has
  failed boolean := false;
  mid integer;
BEGIN
  LOOP
    mid := CASE WHEN failed THEN (low + high) / 2 ELSE high END;
    EXIT WHEN failed AND mid = low;
    BEGIN
      PERFORM pg_temp.scan_at_depth(mid, doc);
      low := mid;
      IF NOT failed THEN high := high * 2; END IF;
    EXCEPTION WHEN statement_too_complex THEN
      failed := true;
      high := mid;
    END;
  END LOOP;
  RETURN CASE WHEN failed AND low > 0 THEN 'scanned at the stack limit' ELSE 'no limit found' END;
END $$;

SELECT pg_temp.scan_near_stack_limit((repeat('[', 20000) || repeat(']', 20000))::jsonb);
SELECT pg_temp.scan_near_stack_limit(('{"k": ' || repeat('{"k": ', 20000) || '1' || repeat('}', 20001))::jsonb);

-- The same document as a constant: planned, scanned and explained in full.
SELECT count(*) FROM deep_ft WHERE j = (repeat('[', 20000) || repeat(']', 20000))::jsonb;
CREATE FUNCTION pg_temp.quals_line_length() RETURNS integer LANGUAGE plpgsql AS $$
DECLARE
  line text;
BEGIN
  FOR line IN EXECUTE $q$EXPLAIN (COSTS OFF)
      SELECT * FROM deep_ft WHERE j = (repeat('[', 20000) || repeat(']', 20000))::jsonb$q$ LOOP
    IF line LIKE '%Dizuvori: quals = %' THEN
      RETURN length(line);
    END IF;
  END LOOP;
  RETURN NULL;
END $$;
SELECT pg_temp.quals_line_length() > 20000 * length('Array [') AS explained_in_full;
RESET max_stack_depth;
DROP EXTENSION ostrel CASCADE;
