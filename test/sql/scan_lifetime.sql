-- Scan states stay usable for as long as a plan can run, although planning
-- the same table again resets its scan context: self-joins, kept generic
-- plans, open cursors, plans cached by PL/pgSQL (also running nested) and
-- EXPLAIN EXECUTE of an old plan each reach their own state, as the recording
-- wrapper's reports and EXPLAIN show. (The sanitizer run of this suite
-- catches any use after free.) Repeated planning keeps memory bounded.
CREATE EXTENSION ostrel;
CREATE EXTENSION ostrel_test;
CREATE SERVER scan_life_rec FOREIGN DATA WRAPPER recording_fdw;
CREATE FOREIGN TABLE scan_life_r (key text, size bigint) SERVER scan_life_rec
  OPTIONS (test_rows E'(row,1)');
CREATE SERVER scan_life_srv FOREIGN DATA WRAPPER ostrel_fdw;
CREATE FOREIGN TABLE scan_life_t (key text, size bigint) SERVER scan_life_srv;
\set SHOW_CONTEXT never

-- A self-join: planning the second relation resets the context before the
-- plan of the first exists.
EXPLAIN (COSTS OFF)
  SELECT * FROM scan_life_r a JOIN scan_life_r b ON a.size = b.size
   WHERE a.key = 'left' AND b.key = 'right';
SELECT * FROM scan_life_r a JOIN scan_life_r b ON a.size = b.size
 WHERE a.key = 'left' AND b.key = 'right';
-- Three scans of one table, two of them rescanned for every outer row.
SET enable_hashjoin = off;
SET enable_mergejoin = off;
SET enable_material = off;
SELECT v.x, a.key, b.key
  FROM (VALUES (1), (2)) v(x)
  LEFT JOIN scan_life_t a ON a.size = v.x
  LEFT JOIN scan_life_t b ON b.size = v.x;
RESET enable_hashjoin;
RESET enable_mergejoin;
RESET enable_material;

-- A kept generic plan runs, and is explained, after other queries planned
-- the table.
SET plan_cache_mode = force_generic_plan;
PREPARE scan_life_p(bigint) AS
  SELECT key FROM scan_life_r WHERE key = 'prepared' AND size = $1;
EXECUTE scan_life_p(1);
SELECT key FROM scan_life_r WHERE key = 'in between';
EXPLAIN (COSTS OFF) SELECT key FROM scan_life_r WHERE key = 'explained';
EXECUTE scan_life_p(2);
EXPLAIN (COSTS OFF) EXECUTE scan_life_p(3);

-- A cursor stays open while the table is planned again; its fetches use
-- its own state.
BEGIN;
DECLARE scan_life_c NO SCROLL CURSOR FOR SELECT key FROM scan_life_t WHERE key = 'cursor';
SELECT key FROM scan_life_t WHERE key = 'other';
EXPLAIN (COSTS OFF) SELECT size FROM scan_life_t WHERE size = 1;
SET LOCAL client_min_messages = debug2;
FETCH NEXT FROM scan_life_c;
FETCH NEXT FROM scan_life_c;
CLOSE scan_life_c;
COMMIT;

-- Plans cached by PL/pgSQL functions, called in turn and together, and one
-- plan running nested in itself: each level starts the same plan's scan
-- while the outer levels' scans are still open.
CREATE FUNCTION pg_temp.life_keys(k text) RETURNS SETOF text LANGUAGE plpgsql AS $$
BEGIN
    RETURN QUERY SELECT key FROM scan_life_r WHERE key = k;
END
$$;
CREATE FUNCTION pg_temp.life_sizes(s bigint) RETURNS SETOF text LANGUAGE plpgsql AS $$
BEGIN
    RETURN QUERY SELECT key FROM scan_life_r WHERE size = s;
END
$$;
SELECT * FROM pg_temp.life_keys('first');
SELECT * FROM pg_temp.life_sizes(1);
SELECT * FROM pg_temp.life_keys('second');
SELECT (SELECT count(*) FROM pg_temp.life_keys('row')) AS keys,
       (SELECT count(*) FROM pg_temp.life_sizes(1)) AS sizes;
CREATE FUNCTION pg_temp.life_depth(n bigint) RETURNS bigint LANGUAGE plpgsql AS $$
DECLARE
    r record;
    deepest bigint := n;
BEGIN
    FOR r IN SELECT key FROM scan_life_r WHERE size <= n LOOP
        IF n > 0 THEN
            deepest := pg_temp.life_depth(n - 1);
        END IF;
    END LOOP;
    RETURN deepest;
END
$$;
SELECT pg_temp.life_depth(3);

-- Memory stays bounded: a thousand plannings leave one scan context for the
-- table, holding the latest state only; the prepared statement's state is
-- still there.
DO $$
BEGIN
    FOR i IN 1..1000 LOOP
        EXECUTE 'EXPLAIN SELECT * FROM scan_life_r WHERE key = ''x''';
    END LOOP;
END
$$;
SELECT count(*) AS contexts, max(total_bytes) <= 8192 AS one_block
  FROM pg_backend_memory_contexts WHERE name = 'Dizuvori_scan_' || 'scan_life_r'::regclass::oid;
EXPLAIN (COSTS OFF) EXECUTE scan_life_p(4);
RESET plan_cache_mode;

DEALLOCATE ALL;
DROP SERVER scan_life_rec CASCADE;
DROP SERVER scan_life_srv CASCADE;
DROP EXTENSION ostrel_test;
DROP EXTENSION ostrel;
