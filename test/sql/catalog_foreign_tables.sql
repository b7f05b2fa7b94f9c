-- Foreign tables on storage locations.
\set SHOW_CONTEXT never
CREATE EXTENSION ostrel;
-- Work as a role of known name: mappings FOR CURRENT_USER show in the output.
CREATE ROLE regress_ostrel_admin SUPERUSER;
SET ROLE regress_ostrel_admin;
SELECT ostrel.create_storage_location('loc1', 's3://bucket/data');

-- Unqualified names go to the current schema; qualified names are split at
-- the "." and used exactly as written (case kept).
CREATE SCHEMA "MySchema";
CREATE SCHEMA a;
SELECT ostrel.create_foreign_table('files', 'loc1');
SELECT ostrel.create_foreign_table('MySchema.MyTable', 'loc1');
SELECT ostrel.create_foreign_table('a.b', 'loc1');
SELECT c.oid::regclass AS ft, s.srvname, ft.ftoptions,
       (SELECT string_agg(attname || ' ' || format_type(atttypid, atttypmod), ', ' ORDER BY attnum)
        FROM pg_attribute WHERE attrelid = c.oid AND attnum > 0) AS columns
FROM pg_foreign_table AS ft
JOIN pg_class AS c ON c.oid = ft.ftrelid
JOIN pg_foreign_server AS s ON s.oid = ft.ftserver
ORDER BY c.oid;

-- A name with more than one "." is refused before anything is created, also
-- when the "." is inside quotes (the split is on raw text), and so is a
-- location whose table name (the location's name with "_ft") has one.
CREATE SCHEMA archive;
CREATE SCHEMA "archive.logs";
SELECT ostrel.create_foreign_table('archive.2024.q1', 'loc1');
\echo :SQLSTATE
SELECT ostrel.create_storage_location_with_foreign_table('archive.logs.eu', 's3://bucket/eu');
\echo :SQLSTATE
CREATE FUNCTION pg_temp.outcome(statement text) RETURNS text
LANGUAGE plpgsql AS $$
BEGIN
	EXECUTE statement;
	RETURN 'ok';
EXCEPTION WHEN OTHERS THEN
	RETURN SQLSTATE;
END;
$$;
SELECT call, pg_temp.outcome(call) AS outcome
FROM unnest(ARRAY[
	$$SELECT ostrel.create_foreign_table('a.b.c', 'loc1')$$,
	$$SELECT ostrel.create_foreign_table('a..c', 'loc1')$$,
	$$SELECT ostrel.create_foreign_table('"archive.logs".eu', 'loc1')$$,
	$$SELECT ostrel.create_foreign_table('archive.logs.', 'loc1')$$,
	$$SELECT ostrel.create_storage_location_with_foreign_table('archive.logs.eu', 's3://x', NULL, NULL, NULL)$$,
	$$SELECT ostrel.create_storage_location_with_foreign_table('"archive.logs".eu', 's3://x')$$,
	$$SELECT ostrel.create_storage_location_with_foreign_table('archive..eu', 's3://x')$$]) AS call;
SELECT count(*) AS tables_in_archive FROM pg_class
WHERE relnamespace IN ('archive'::regnamespace, '"archive.logs"'::regnamespace);
SELECT srvname FROM pg_foreign_server ORDER BY srvname;

-- No IF NOT EXISTS: an existing relation is an error; so is a missing server.
SELECT ostrel.create_foreign_table('files', 'loc1');
\echo :SQLSTATE
SELECT ostrel.create_foreign_table('files2', 'no_such_server');
\echo :SQLSTATE
-- An unqualified name needs a current schema: without one, the schema
-- name is NULL and cannot be formatted as an identifier.
SET search_path = no_such_schema;
SELECT ostrel.create_foreign_table('files2', 'loc1');
\echo :SQLSTATE
RESET search_path;

-- A location with its table: docs gets docs_ft in the current schema, x.y
-- gets y_ft in schema x.
CREATE SCHEMA x;
SELECT ostrel.create_storage_location_with_foreign_table('docs', 's3://bucket/docs', '{"region": "eu"}');
SELECT ostrel.create_storage_location_with_foreign_table('x.y', 's3://bucket/xy', '00000000-0000-0000-0000-0000000000aa', NULL, NULL);
SELECT ostrel.create_storage_location_with_foreign_table(storage_location_name => 'x.z', url => 's3://bucket/xz',
    msl_id => '00000000-0000-0000-0000-0000000000bb', options => NULL, credentials => '{"profile": "p"}');
SELECT c.oid::regclass AS ft, s.srvname
FROM pg_foreign_table AS ft
JOIN pg_class AS c ON c.oid = ft.ftrelid
JOIN pg_foreign_server AS s ON s.oid = ft.ftserver
WHERE s.srvname <> 'loc1'
ORDER BY c.oid;
SELECT name, url, msl_id, options, credentials FROM ostrel.list_storage_locations();

-- When the table name is taken the whole call fails: the location is
-- rolled back with it.
CREATE TABLE taken_ft (id int);
SELECT ostrel.create_storage_location_with_foreign_table('taken', 's3://bucket/taken', '{"region": "eu"}', '{"profile": "p"}');
\echo :SQLSTATE
SELECT count(*) FROM pg_foreign_server WHERE srvname = 'taken';
SELECT count(*) FROM pg_user_mappings WHERE srvname = 'taken';

-- Deleting or updating a location drops its foreign tables.
SELECT ostrel.delete_storage_location('docs');
SELECT to_regclass('docs_ft');
SELECT ostrel.update_storage_location('loc1', 's3://bucket/new');
SELECT count(*) FROM pg_foreign_table;
SELECT ostrel.update_storage_location('x.y', 's3://bucket/xy2', NULL, NULL, NULL);
SELECT to_regclass('x.y_ft'), to_regclass('x.z_ft');

DROP FUNCTION pg_temp.outcome(text);
DROP TABLE taken_ft;
DROP SCHEMA "MySchema", a, x, archive, "archive.logs" CASCADE;
RESET ROLE;
DROP EXTENSION ostrel CASCADE;
DROP ROLE regress_ostrel_admin;
-- The extension's schema was created for it but is not part of it.
DROP SCHEMA ostrel;
