-- The scan and modify contexts of a foreign table ("Dizuvori_scan_<oid>",
-- "Dizuvori_modify_<oid>") are deleted once the table is dropped, at the
-- next planning of a foreign table of the same module, so a long-lived
-- session that drops and recreates tables keeps a bounded number of them.
-- Tables that exist keep theirs; a plan that still holds the state of a
-- dropped table keeps that state alive until the plan goes.
CREATE EXTENSION ostrel;
CREATE EXTENSION ostrel_test;
CREATE SERVER ctx_srv FOREIGN DATA WRAPPER ostrel_fdw;
CREATE FOREIGN TABLE ctx_keep (key text, size bigint) SERVER ctx_srv OPTIONS (rowid_column 'key');
\set SHOW_CONTEXT never

-- The adapter's per-table contexts in this backend, by kind and by whether
-- their table exists.
CREATE FUNCTION pg_temp.table_contexts()
RETURNS TABLE (kind text, table_exists boolean, contexts bigint) LANGUAGE sql AS $$
    SELECT substring(c.name FROM '^Dizuvori_([a-z]+)_'),
           EXISTS (SELECT FROM pg_class r WHERE r.oid = substring(c.name FROM '_([0-9]+)$')::oid),
           count(*)
      FROM pg_backend_memory_contexts c
     WHERE c.name ~ '^Dizuvori_(scan|modify)_[0-9]+$'
     GROUP BY 1, 2
     ORDER BY 1, 2
$$;

-- The bytes held by the adapter's root context and everything under it.
CREATE FUNCTION pg_temp.root_bytes() RETURNS bigint LANGUAGE sql AS $$
    SELECT sum(c.total_bytes)
      FROM pg_backend_memory_contexts c,
           (SELECT level, path[level] AS id FROM pg_backend_memory_contexts
             WHERE name = 'DizuvoriRootMemCtx') r
     WHERE c.path[r.level] = r.id
$$;

SELECT * FROM ctx_keep;
INSERT INTO ctx_keep VALUES ('k', 1);
SELECT * FROM pg_temp.table_contexts();
SELECT pg_temp.root_bytes() AS root_bytes_before \gset

-- 200 times: create a table, scan it, insert into it, drop it. Each
-- planning deletes the contexts of the table dropped before it.
DO $$
BEGIN
    FOR i IN 1..200 LOOP
        EXECUTE 'CREATE FOREIGN TABLE ctx_tmp (key text, size bigint) SERVER ctx_srv OPTIONS (rowid_column ''key'')';
        EXECUTE 'SELECT * FROM ctx_tmp';
        EXECUTE 'INSERT INTO ctx_tmp VALUES (''x'', ' || i || ')';
        EXECUTE 'DROP FOREIGN TABLE ctx_tmp';
    END LOOP;
END $$;
-- The last one's contexts stay until the next planning.
SELECT * FROM pg_temp.table_contexts();
SELECT * FROM ctx_keep;
SELECT * FROM pg_temp.table_contexts();
-- Nothing of the dropped tables stays behind, their contexts' names included.
SELECT pg_temp.root_bytes() <= :root_bytes_before AS root_not_grown;

-- The same through the catalog: updating a location drops its tables, which
-- are then created again.
SELECT ostrel.create_storage_location_with_foreign_table('ctx_loc', 'file:///ctx/0') AS created;
SET client_min_messages = warning;
DO $$
BEGIN
    FOR i IN 1..100 LOOP
        PERFORM ostrel.update_storage_location('ctx_loc', 'file:///ctx/' || i);
        PERFORM ostrel.create_foreign_table('ctx_loc_ft', 'ctx_loc');
        EXECUTE 'ALTER FOREIGN TABLE ctx_loc_ft OPTIONS (ADD rowid_column ''key'')';
        EXECUTE 'SELECT key, size FROM ctx_loc_ft WHERE key = ''a''';
        EXECUTE 'INSERT INTO ctx_loc_ft (key) VALUES (''a'')';
    END LOOP;
END $$;
RESET client_min_messages;
SELECT * FROM ctx_keep;
SELECT * FROM pg_temp.table_contexts();

-- A table dropped in a transaction that rolls back: its contexts go with
-- the next planning inside the transaction and come back with its next
-- planning after the rollback.
BEGIN;
DROP FOREIGN TABLE ctx_keep;
SELECT count(*) FROM ctx_loc_ft;
SELECT * FROM pg_temp.table_contexts();
ROLLBACK;
SELECT * FROM ctx_keep;
INSERT INTO ctx_keep VALUES ('k', 2);
SELECT * FROM pg_temp.table_contexts();

-- A kept generic plan holds the state (and its wrapper instance) of a
-- table that is then dropped: deleting the table's context leaves the state
-- to the plan, which releases it when it goes. The contexts of the test
-- module's tables are released by plannings through that module (here of
-- ctx_r2, whose own context keeps one state throughout).
CREATE SERVER ctx_rec FOREIGN DATA WRAPPER recording_fdw;
CREATE FOREIGN TABLE ctx_r (id integer) SERVER ctx_rec OPTIONS (rowid_column 'id');
CREATE FOREIGN TABLE ctx_r2 (id integer) SERVER ctx_rec;
SELECT * FROM ctx_r2;
SELECT ostrel_test.recording_fdw_instances() AS instances_before \gset
SET plan_cache_mode = force_generic_plan;
PREPARE ctx_ins(integer) AS INSERT INTO ctx_r VALUES ($1);
EXECUTE ctx_ins(1);
SELECT ostrel_test.recording_fdw_instances() - :instances_before AS held_by_plan_and_context;
DROP FOREIGN TABLE ctx_r;
SELECT * FROM ctx_r2;
SELECT * FROM pg_temp.table_contexts();
SELECT ostrel_test.recording_fdw_instances() - :instances_before AS held_by_plan;
SELECT ostrel_test.show_error('EXECUTE ctx_ins(2)');
DEALLOCATE ctx_ins;
SELECT ostrel_test.recording_fdw_instances() - :instances_before AS held;
RESET plan_cache_mode;

DROP SERVER ctx_rec CASCADE;
SELECT ostrel.delete_storage_location('ctx_loc');
DROP SERVER ctx_srv CASCADE;
DROP EXTENSION ostrel_test;
DROP EXTENSION ostrel;
