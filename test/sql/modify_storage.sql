-- INSERT, UPDATE and DELETE on foreign tables of ostrel_fdw: the
-- "rowid_column" checks, their order, RETURNING, the counts the server
-- reports, and the callbacks the server calls.
CREATE EXTENSION ostrel;
CREATE EXTENSION ostrel_test;

-- The handler sets exactly these callbacks; every other slot is NULL.
SELECT unnest(ostrel_test.fdw_routine_slots('ostrel.storage_fdw_handler')) AS slot;

CREATE SERVER modify_srv FOREIGN DATA WRAPPER ostrel_fdw OPTIONS (url 's3://bucket');
CREATE FOREIGN TABLE modify_ok (id integer, a text) SERVER modify_srv
  OPTIONS (rowid_column 'id');
CREATE FOREIGN TABLE modify_no_option (id integer, a text) SERVER modify_srv;
-- The column lookup is case-sensitive and trims nothing.
CREATE FOREIGN TABLE modify_upper (id integer, a text) SERVER modify_srv
  OPTIONS (rowid_column 'ID');
CREATE FOREIGN TABLE modify_space (id integer, a text) SERVER modify_srv
  OPTIONS (rowid_column 'id ');
-- A dropped column is no row identifier, even under its old name.
CREATE FOREIGN TABLE modify_dropped (id integer, a text) SERVER modify_srv
  OPTIONS (rowid_column 'id');
ALTER FOREIGN TABLE modify_dropped DROP COLUMN id;

-- Every statement against every table: INSERT checks in plan_foreign_modify
-- (RETURNING first); UPDATE and DELETE check in add_foreign_update_targets,
-- which runs before it.
SELECT t AS "table", s AS statement, ostrel_test.show_error(format(s, t)) AS result
  FROM unnest(ARRAY['modify_ok', 'modify_no_option', 'modify_upper', 'modify_space',
                    'modify_dropped']) WITH ORDINALITY AS tables(t, i),
       unnest(ARRAY['INSERT INTO %I (a) VALUES (''x'')',
                    'INSERT INTO %I (a) VALUES (''x'') RETURNING a',
                    'UPDATE %I SET a = ''y''',
                    'UPDATE %I SET a = ''y'' RETURNING a',
                    'DELETE FROM %I',
                    'DELETE FROM %I RETURNING *']) WITH ORDINALITY AS statements(s, j)
 ORDER BY i, j;

-- Rows are accepted and stored nowhere; the counts are the server's. The
-- scan yields no rows, so UPDATE and DELETE change none.
INSERT INTO modify_ok VALUES (1, 'a'), (2, 'b'), (NULL, NULL);
\echo inserted :ROW_COUNT
INSERT INTO modify_ok SELECT g, g::text FROM generate_series(1, 1000) g;
\echo inserted :ROW_COUNT
SELECT count(*) FROM modify_ok;
UPDATE modify_ok SET a = 'z' WHERE id = 1;
\echo updated :ROW_COUNT
DELETE FROM modify_ok;
\echo deleted :ROW_COUNT
-- COPY starts no modification (the routine has no BeginForeignInsert), so
-- its rows reach exec_foreign_insert without a state: an internal error, not
-- a crash.
COPY modify_ok FROM stdin;
5	five
\.
\echo :LAST_ERROR_SQLSTATE
-- Rows routed into such a table through its partitioned parent, by INSERT
-- or by an UPDATE that moves them, take the same path.
CREATE TABLE modify_parted (id integer, a text) PARTITION BY LIST (id);
CREATE FOREIGN TABLE modify_part PARTITION OF modify_parted FOR VALUES IN (1)
  SERVER modify_srv OPTIONS (rowid_column 'id');
CREATE TABLE modify_part_heap PARTITION OF modify_parted FOR VALUES IN (2);
INSERT INTO modify_parted VALUES (2, 'heap');
SELECT ostrel_test.show_error(s)
  FROM unnest(ARRAY['INSERT INTO modify_parted VALUES (1, ''routed'')',
                    'UPDATE modify_parted SET id = 1 WHERE id = 2']) AS s;
SELECT * FROM modify_parted;
DROP TABLE modify_parted;

-- The callbacks the server calls, by their trace lines. EXPLAIN without
-- ANALYZE plans and starts the modification but runs no row through it.
SET client_min_messages = debug2;
INSERT INTO modify_ok VALUES (1, 'a'), (2, 'b');
EXPLAIN (COSTS OFF) INSERT INTO modify_ok VALUES (1, 'a');
EXPLAIN (COSTS OFF, ANALYZE, TIMING OFF, SUMMARY OFF, BUFFERS OFF) INSERT INTO modify_ok VALUES (1, 'a');
UPDATE modify_ok SET a = 'z';
RESET client_min_messages;

-- Each table's modification state lives in its own context under the
-- adapter's root context; planning the table again reuses it. A table whose
-- checks failed got none.
CREATE FUNCTION pg_temp.adapter_contexts()
  RETURNS TABLE (name text, parent text) LANGUAGE sql AS $$
    WITH c AS MATERIALIZED (SELECT * FROM pg_backend_memory_contexts)
    SELECT replace(replace(c.name, 'modify_ok'::regclass::oid::text, '<modify_ok>'),
                   'modify_upper'::regclass::oid::text, '<modify_upper>'),
           p.name
      FROM c JOIN c p ON p.path = c.path[1:c.level - 1]
     WHERE c.name = 'DizuvoriRootMemCtx' OR c.name LIKE 'Dizuvori\_modify\_%'
     ORDER BY c.level, c.name $$;
SELECT * FROM pg_temp.adapter_contexts();
INSERT INTO modify_ok VALUES (3, 'c');
INSERT INTO modify_ok VALUES (4, 'd');
SELECT * FROM pg_temp.adapter_contexts();

DROP SERVER modify_srv CASCADE;
DROP EXTENSION ostrel_test;
DROP EXTENSION ostrel;
