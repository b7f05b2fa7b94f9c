-- EXPLAIN of foreign scans: the four "Dizuvori" lines in every output format,
-- the size estimate and costs with the "startup_cost" option, the trace
-- lines of the scan callbacks, and when the wrapper's scan is started.
CREATE EXTENSION ostrel;
CREATE EXTENSION ostrel_test;
CREATE SERVER scan_explain_srv FOREIGN DATA WRAPPER ostrel_fdw;
CREATE FOREIGN TABLE scan_explain_t (a text, b bigint) SERVER scan_explain_srv;

-- The estimate is 0 rows (shown as the server's minimum of 1) of width 0;
-- without "startup_cost" the scan costs 0 to start and 1 per row.
EXPLAIN SELECT a, b FROM scan_explain_t;
EXPLAIN (COSTS OFF) SELECT a, b FROM scan_explain_t LIMIT 3;

-- The structured formats carry one "Dizuvori" property: the list of the
-- four lines.
EXPLAIN (COSTS OFF, FORMAT JSON) SELECT a FROM scan_explain_t WHERE b = 7;
EXPLAIN (COSTS OFF, FORMAT YAML) SELECT a FROM scan_explain_t WHERE b = 7;
EXPLAIN (COSTS OFF, FORMAT XML) SELECT a FROM scan_explain_t WHERE b = 7;
-- No key repeats within one JSON object (a reader keeps only one of a
-- repeated key), with and without ANALYZE.
CREATE FUNCTION pg_temp.explain_json(options text, query text) RETURNS json LANGUAGE plpgsql AS $$
DECLARE
  doc json;
BEGIN
  EXECUTE format('EXPLAIN (%s, FORMAT JSON) %s', options, query) INTO doc;
  RETURN doc;
END $$;
SELECT o AS options, doc::text IS JSON WITH UNIQUE KEYS AS unique_keys,
       jsonb_array_length(jsonb_path_query_first(doc::jsonb, 'strict $.**."Dizuvori"')) AS lines
  FROM unnest(ARRAY['COSTS OFF', 'ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF, BUFFERS OFF']) AS o,
       LATERAL pg_temp.explain_json(o, 'SELECT a FROM scan_explain_t WHERE b = 7 ORDER BY a LIMIT 1') AS doc;

-- Scans return no rows; every condition stays in the plan as a filter.
SELECT * FROM scan_explain_t WHERE b > 0;
EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF, BUFFERS OFF)
  SELECT * FROM scan_explain_t WHERE b > 0;

-- "startup_cost": the startup and total cost of the scan for each value, or
-- the error (SQLSTATE, message, detail) it raises when the table is planned.
CREATE FUNCTION pg_temp.scan_cost(startup_cost text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
    line text;
    state text;
    message text;
    detail text;
BEGIN
    EXECUTE format('ALTER FOREIGN TABLE scan_explain_t OPTIONS (ADD startup_cost %L)', startup_cost);
    EXECUTE 'EXPLAIN SELECT * FROM scan_explain_t' INTO line;
    ALTER FOREIGN TABLE scan_explain_t OPTIONS (DROP startup_cost);
    RETURN substring(line FROM 'cost=(\S+)');
EXCEPTION WHEN OTHERS THEN
    GET STACKED DIAGNOSTICS state = RETURNED_SQLSTATE, message = MESSAGE_TEXT,
                            detail = PG_EXCEPTION_DETAIL;
    RETURN state || ': ' || message || ' (detail: ' || detail || ')';
END
$$;
SELECT format('%-12s', quote_literal(v)) AS startup_cost, pg_temp.scan_cost(v) AS cost
  FROM unnest(ARRAY[
    -- accepted: optional sign, digits with optional fraction and exponent,
    -- or the words inf, infinity, nan in any case
    '10', '1e2', '+1E+1', '-2.5', '.5', '5.', '25e-1', '007', '1e400',
    'inf', 'Infinity', '-INF', 'NaN',
    -- rejected: blanks, hexadecimal, other words, incomplete numbers
    ' 10', '10 ', '', 'abc', '0x10', '.', 'e5', '1e', '1.5.2', '1,5', '++1',
    'infinit', 'nan1', '1_000'
  ]) AS v;
SELECT ftoptions FROM pg_foreign_table WHERE ftrelid = 'scan_explain_t'::regclass;

-- Trace lines: planning, start and end of the scan, EXPLAIN, and a rescan
-- for each outer row of a nested loop; no line for the fetch of a row.
SET client_min_messages = debug2;
SELECT * FROM scan_explain_t;
EXPLAIN (COSTS OFF) SELECT a FROM scan_explain_t;
SET enable_hashjoin = off;
SET enable_mergejoin = off;
SET enable_material = off;
SELECT * FROM (VALUES (1), (2)) v(x) LEFT JOIN scan_explain_t t ON t.b = v.x;
RESET ALL;

-- The wrapper's scan starts at execution, not for EXPLAIN alone: the
-- recording wrapper reports each start.
CREATE SERVER scan_explain_rec FOREIGN DATA WRAPPER recording_fdw;
CREATE FOREIGN TABLE scan_explain_r (a text, b bigint) SERVER scan_explain_rec
  OPTIONS (path 'p', startup_cost '5');
EXPLAIN (COSTS OFF) SELECT a FROM scan_explain_r WHERE b = 1 LIMIT 2;
EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF, BUFFERS OFF)
  SELECT a FROM scan_explain_r WHERE b = 1 LIMIT 2;

DROP SERVER scan_explain_rec CASCADE;
DROP SERVER scan_explain_srv CASCADE;
DROP EXTENSION ostrel_test;
DROP EXTENSION ostrel;
