-- Installing into a schema "ostrel" that someone else prepared, and calls
-- between the extension's own functions.
\set SHOW_CONTEXT never
CREATE ROLE regress_ostrel_squatter;
GRANT CREATE ON DATABASE contrib_regression TO regress_ostrel_squatter;

-- A schema owned by another role is refused, and nothing is installed.
SET ROLE regress_ostrel_squatter;
CREATE SCHEMA ostrel;
RESET ROLE;
CREATE EXTENSION ostrel;
\echo :SQLSTATE
SELECT count(*) FROM pg_extension WHERE extname = 'ostrel';
SELECT count(*) FROM pg_foreign_data_wrapper WHERE fdwname = 'ostrel_fdw';
DROP SCHEMA ostrel;

-- So is one of the installing role in which others may create objects.
CREATE SCHEMA ostrel;
GRANT CREATE ON SCHEMA ostrel TO regress_ostrel_squatter, PUBLIC;
CREATE EXTENSION ostrel;
\echo :SQLSTATE
REVOKE CREATE ON SCHEMA ostrel FROM regress_ostrel_squatter, PUBLIC;
-- One of its own, as left behind by DROP EXTENSION, is used.
CREATE EXTENSION ostrel;
-- Work as a role of known name: mappings FOR CURRENT_USER show in the output.
CREATE ROLE regress_ostrel_admin SUPERUSER;
SET ROLE regress_ostrel_admin;

-- The wrappers without msl_id pass a typed NULL: an overload whose msl_id
-- is text (which an untyped NULL would prefer) is not called.
CREATE TABLE overload_calls (fn text);
CREATE FUNCTION ostrel.create_storage_location(name text, url text, msl_id text, options json, credentials json)
RETURNS text LANGUAGE sql AS $$ INSERT INTO public.overload_calls VALUES ('create'); SELECT 'overload'; $$;
CREATE FUNCTION ostrel.create_storage_location_with_foreign_table(storage_location_name text, url text, msl_id text, options json, credentials json)
RETURNS text LANGUAGE sql AS $$ INSERT INTO public.overload_calls VALUES ('create with table'); SELECT 'overload'; $$;
CREATE FUNCTION ostrel.update_storage_location(name text, url text, msl_id text, options json, credentials json)
RETURNS text LANGUAGE sql AS $$ INSERT INTO public.overload_calls VALUES ('update'); SELECT 'overload'; $$;
SELECT ostrel.create_storage_location('loc1', 's3://one');
SELECT ostrel.create_storage_location_with_foreign_table('loc2', 's3://two');
SELECT ostrel.update_storage_location('loc1', 's3://one-again');
SELECT * FROM overload_calls;
SELECT name, url FROM ostrel.list_storage_locations();

DROP FUNCTION ostrel.create_storage_location(text, text, text, json, json);
DROP FUNCTION ostrel.create_storage_location_with_foreign_table(text, text, text, json, json);
DROP FUNCTION ostrel.update_storage_location(text, text, text, json, json);
DROP TABLE overload_calls;
RESET ROLE;
DROP EXTENSION ostrel CASCADE;
DROP ROLE regress_ostrel_admin;
DROP SCHEMA ostrel;
REVOKE CREATE ON DATABASE contrib_regression FROM regress_ostrel_squatter;
DROP ROLE regress_ostrel_squatter;
