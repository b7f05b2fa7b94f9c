-- LATERAL sub-selects over foreign tables whose output uses columns of the
-- outer relation. Under a LEFT JOIN such an output column is computed at the
-- foreign scan through a placeholder, so the scan depends on the outer row:
-- its path is parameterized by the outer relation and the scan is run again
-- for every outer row. (On an assertion-enabled server, a path that ignores
-- the outer reference aborts the backend while planning.) The analysis
-- lists only the foreign table's own columns: the outer columns of a
-- placeholder are no columns of the scanned table.
CREATE EXTENSION ostrel;
CREATE EXTENSION ostrel_test;
CREATE SERVER lat_srv FOREIGN DATA WRAPPER ostrel_fdw;
CREATE FOREIGN TABLE lat_ft (key text, size bigint) SERVER lat_srv;
CREATE SERVER lat_rec FOREIGN DATA WRAPPER recording_fdw;
CREATE FOREIGN TABLE lat_rt (key text, size bigint) SERVER lat_rec
  OPTIONS (test_rows E'(a,1)\n(b,2)');
CREATE TABLE lat_lt (k integer, n integer);
INSERT INTO lat_lt VALUES (1, 10), (2, 20), (3, NULL);
\set SHOW_CONTEXT never

-- ostrel's own wrapper: the scan yields no rows, so every outer row comes
-- back once with NULLs on the right.
EXPLAIN (COSTS OFF)
SELECT lt.k, s.* FROM lat_lt lt LEFT JOIN LATERAL (SELECT lt.n AS ln, ft.key FROM lat_ft ft) s ON true;
SELECT lt.k, s.* FROM lat_lt lt LEFT JOIN LATERAL (SELECT lt.n AS ln, ft.key FROM lat_ft ft) s ON true
 ORDER BY lt.k;
EXPLAIN (COSTS OFF)
SELECT lt.k, s.* FROM lat_lt lt
  LEFT JOIN LATERAL (SELECT lt.n * 2 + ft.size AS x, lt.k || ':' || ft.key AS label
                       FROM lat_ft ft WHERE ft.key = 'a') s ON true;

-- A wrapper that returns rows (two per scan): the scan starts once and is
-- rescanned for each outer row; the placeholders take that row's values,
-- and a NULL outer column stays NULL inside the sub-select's output.
SET enable_hashjoin = off;
SET enable_mergejoin = off;
SET enable_material = off;
EXPLAIN (COSTS OFF)
SELECT lt.k, s.* FROM lat_lt lt LEFT JOIN LATERAL (SELECT lt.n AS ln, rt.key FROM lat_rt rt) s ON true;
SELECT lt.k, s.* FROM lat_lt lt LEFT JOIN LATERAL (SELECT lt.n AS ln, rt.key FROM lat_rt rt) s ON true
 ORDER BY lt.k, s.key;

-- Expressions over outer and own columns in the output, a condition on the
-- table's own column (handed to the wrapper) and one on an outer column
-- (checked by the server per outer row), and a join condition on the
-- sub-select's output.
EXPLAIN (COSTS OFF)
SELECT lt.k, s.* FROM lat_lt lt
  LEFT JOIN LATERAL (SELECT lt.n * 2 + rt.size AS x, coalesce(lt.n, -1) AS n_or_minus,
                            lt.k || ':' || rt.key AS label
                       FROM lat_rt rt WHERE rt.size > 0 AND rt.size < lt.k) s ON s.x > 21;
SELECT lt.k, s.* FROM lat_lt lt
  LEFT JOIN LATERAL (SELECT lt.n * 2 + rt.size AS x, coalesce(lt.n, -1) AS n_or_minus,
                            lt.k || ':' || rt.key AS label
                       FROM lat_rt rt WHERE rt.size > 0 AND rt.size < lt.k) s ON s.x > 21
 ORDER BY lt.k, s.label;

-- Two levels: the placeholder of the inner sub-select uses the columns of
-- both outer relations.
SELECT lt.k, o.key AS outer_key, s.*
  FROM lat_lt lt
  LEFT JOIN LATERAL (SELECT rt.key FROM lat_rt rt WHERE rt.size = lt.k) o ON true
  LEFT JOIN LATERAL (SELECT lt.n AS ln, o.key || '/' || rt.key AS path FROM lat_rt rt) s ON true
 ORDER BY lt.k, s.path;

-- A sub-select that is not pulled up (it has a LIMIT): the outer column
-- reaches it as a parameter, the foreign scan itself has no outer reference.
SELECT lt.k, s.* FROM lat_lt lt
  LEFT JOIN LATERAL (SELECT lt.n AS ln, rt.key FROM lat_rt rt ORDER BY rt.key DESC LIMIT 1) s ON true
 ORDER BY lt.k;

-- Inner lateral joins compute the expressions above the scan.
SELECT lt.k, s.* FROM lat_lt lt, LATERAL (SELECT lt.n + rt.size AS x FROM lat_rt rt) s
 ORDER BY lt.k, s.x;
RESET enable_hashjoin;
RESET enable_mergejoin;
RESET enable_material;

DROP TABLE lat_lt;
DROP SERVER lat_rec CASCADE;
DROP SERVER lat_srv CASCADE;
DROP EXTENSION ostrel_test;
DROP EXTENSION ostrel;
