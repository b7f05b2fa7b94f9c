-- Storage locations: install state, create/read/list/update/delete round
-- trips, the option-string and JSON rules, and DROP EXTENSION.
\set SHOW_CONTEXT never
CREATE EXTENSION ostrel;
-- Work as a role of known name: mappings FOR CURRENT_USER show in the output.
CREATE ROLE regress_ostrel_admin SUPERUSER;
SET ROLE regress_ostrel_admin;

-- The SQL interface of the catalog, in creation order: names, parameter
-- names and defaults, result types, language, volatility, security.
SELECT p.proname,
       pg_get_function_arguments(p.oid) AS arguments,
       pg_get_function_result(p.oid) AS result,
       l.lanname, p.provolatile, p.prosecdef, p.proconfig
FROM pg_depend AS d
JOIN pg_proc AS p ON p.oid = d.objid AND d.classid = 'pg_proc'::regclass
JOIN pg_language AS l ON l.oid = p.prolang
WHERE d.refobjid = (SELECT oid FROM pg_extension WHERE extname = 'ostrel')
  AND d.deptype = 'e' AND l.lanname <> 'c'
ORDER BY p.oid;

-- Every member of the extension (but the row types of its table and views)
-- in creation order, which is the order of the install script: object ids
-- are handed out in increasing order.
SELECT pg_describe_object(d.classid, d.objid, d.objsubid) AS member
FROM pg_depend AS d
WHERE d.refclassid = 'pg_extension'::regclass
  AND d.refobjid = (SELECT oid FROM pg_extension WHERE extname = 'ostrel')
  AND d.deptype = 'e' AND d.classid <> 'pg_type'::regclass
ORDER BY d.objid;

-- The wrapper: the handler, the validator, no options.
SELECT fdwname, fdwhandler::regproc, fdwvalidator::regproc, fdwoptions
FROM pg_foreign_data_wrapper WHERE fdwname = 'ostrel_fdw';
-- The configuration table: columns, default, constraints; registered as a
-- configuration table of the extension, so that a dump carries a default
-- that is set.
SELECT a.attname, format_type(a.atttypid, a.atttypmod) AS type, a.attnotnull,
       pg_get_expr(ad.adbin, ad.adrelid) AS "default"
FROM pg_attribute AS a
LEFT JOIN pg_attrdef AS ad ON ad.adrelid = a.attrelid AND ad.adnum = a.attnum
WHERE a.attrelid = 'ostrel.config'::regclass AND a.attnum > 0
ORDER BY a.attnum;
SELECT conname, pg_get_constraintdef(oid) AS definition
FROM pg_constraint WHERE conrelid = 'ostrel.config'::regclass ORDER BY conname;
SELECT extconfig::regclass[], extcondition FROM pg_extension WHERE extname = 'ostrel';
-- The views' columns.
SELECT c.relname,
       string_agg(a.attname || ' ' || format_type(a.atttypid, a.atttypmod), ', ' ORDER BY a.attnum) AS columns
FROM pg_class AS c
JOIN pg_attribute AS a ON a.attrelid = c.oid AND a.attnum > 0
WHERE c.relnamespace = 'ostrel'::regnamespace AND c.relkind = 'v'
GROUP BY c.relname ORDER BY c.relname;
-- What PUBLIC is granted: USAGE on the schema and on the wrapper, nothing
-- on the table or the views (whose privileges stay the owner's defaults).
SELECT 'schema ostrel' AS object,
       (SELECT array_agg(privilege_type) FROM aclexplode(nspacl) WHERE grantee = 0) AS public_privileges
FROM pg_namespace WHERE nspname = 'ostrel'
UNION ALL
SELECT 'wrapper ostrel_fdw',
       (SELECT array_agg(privilege_type) FROM aclexplode(fdwacl) WHERE grantee = 0)
FROM pg_foreign_data_wrapper WHERE fdwname = 'ostrel_fdw'
UNION ALL
SELECT 'relation ' || relname || CASE WHEN relacl IS NULL THEN ' (default privileges)' ELSE '' END,
       (SELECT array_agg(privilege_type) FROM aclexplode(relacl) WHERE grantee = 0)
FROM pg_class WHERE relnamespace = 'ostrel'::regnamespace AND relkind IN ('r', 'v')
ORDER BY 1;

-- Fresh install: one configuration row holding NULL, no location.
SELECT * FROM ostrel.config;
SELECT * FROM ostrel.get_default_storage_location();
SELECT count(*) FROM ostrel.list_storage_locations();

-- The SQLSTATE and message of a statement's error, or "ok"; the statement
-- runs in a subtransaction, rolled back on error.
CREATE FUNCTION pg_temp.outcome(statement text) RETURNS text
LANGUAGE plpgsql AS $$
BEGIN
	EXECUTE statement;
	RETURN 'ok';
EXCEPTION WHEN OTHERS THEN
	RETURN SQLSTATE || ': ' || SQLERRM;
END;
$$;

-- Keys fold like unquoted names (Endpoint -> endpoint); JSON objects come
-- back in jsonb key order (shorter keys first).
SELECT ostrel.create_storage_location('loc1', 's3://bucket/data',
    '{"region": "eu", "Endpoint": "h"}', '{"profile": "reader"}');
SELECT srvname, fdwname, srvoptions
FROM pg_foreign_server JOIN pg_foreign_data_wrapper ON srvfdw = pg_foreign_data_wrapper.oid
WHERE srvname = 'loc1';
SELECT srvname, usename, umoptions FROM pg_user_mappings WHERE srvname = 'loc1';
SELECT * FROM ostrel.get_storage_location('loc1');

-- Overloads: five positional arguments and named notation with msl_id
-- reach the managed-location form; two arguments give NULL, not {}.
SELECT ostrel.create_storage_location('loc2', 's3://b?x=1', '7d0c4a3e-2a1b-4c5d-8e9f-0a1b2c3d4e5f', '{"b": "2", "a": "1", "ccc": "3", "dd": "4"}', NULL);
SELECT ostrel.create_storage_location(msl_id => '11111111-2222-3333-4444-555555555555',
    credentials => '{"key": "k=v"}', url => 'file:///tmp/x', name => 'loc3', options => NULL);
SELECT ostrel.create_storage_location('loc4', 'gs://plain');
SELECT srvname, srvoptions FROM pg_foreign_server WHERE srvname IN ('loc2', 'loc3', 'loc4') ORDER BY srvname;
-- A value read back is everything after the first "=": s3://b?x=1 whole,
-- the credential k=v whole.
SELECT * FROM ostrel.list_storage_locations();
-- Values with several "=" (a url's query, base64 padding) read back whole,
-- and a url read back and passed to create again is the same url: no
-- warning.
SELECT ostrel.create_storage_location('loc8', 's3://b/p?versionId=3&x=y', '{"sig": "a=b=="}',
    '{"secret": "dGVzdA==", "plain": "p"}');
SELECT url, options, credentials FROM ostrel.get_storage_location('loc8');
SELECT ostrel.create_storage_location(name, url) FROM ostrel.get_storage_location('loc8');
SELECT ostrel.delete_storage_location('loc8');

-- Keys are matched exactly: mslXid is an option like any other, and msl0id
-- ahead of msl_id (the order of a restored dump: options by name) does not
-- take its place.
CREATE SERVER loc5 FOREIGN DATA WRAPPER ostrel_fdw
    OPTIONS (url 's3://five', mslXid '00000000-0000-0000-0000-000000000005', extra 'e');
CREATE SERVER loc7 FOREIGN DATA WRAPPER ostrel_fdw
    OPTIONS (msl0id '00000000-0000-0000-0000-000000000000', msl_id '00000000-0000-0000-0000-000000000007',
             urlx 's3://not-the-url', url 's3://seven');
SELECT name, url, msl_id, options FROM ostrel.get_storage_location('loc5');
SELECT name, url, msl_id, options FROM ostrel.list_storage_locations() WHERE name IN ('loc5', 'loc7');
DROP SERVER loc7;

-- Creating an existing location leaves its server as it is, with a warning
-- when the url differs (none when it is the same).
SELECT ostrel.create_storage_location('loc4', 's3://other', '{"region": "us"}');
SELECT ostrel.create_storage_location('loc4', 'gs://plain');
SELECT srvoptions FROM pg_foreign_server WHERE srvname = 'loc4';
-- A server of another wrapper is no location: create, update and delete
-- refuse it, and it keeps its options and its foreign table; no mapping is
-- written.
CREATE FOREIGN DATA WRAPPER regress_other_fdw;
CREATE SERVER other_srv FOREIGN DATA WRAPPER regress_other_fdw OPTIONS (url 's3://elsewhere');
CREATE FOREIGN TABLE other_ft (a int) SERVER other_srv;
SELECT ostrel.create_storage_location('other_srv', 's3://elsewhere', NULL, '{"token": "t"}');
\echo :SQLSTATE
SELECT ostrel.update_storage_location('other_srv', 's3://elsewhere', NULL, '{"token": "t"}');
\echo :SQLSTATE
SELECT ostrel.delete_storage_location('other_srv');
\echo :SQLSTATE
SELECT call, pg_temp.outcome(call) AS outcome
FROM unnest(ARRAY[
	$$SELECT ostrel.create_storage_location('other_srv', 's3://x', NULL, '{"token": "t"}')$$,
	$$SELECT ostrel.create_storage_location_with_foreign_table('other_srv', 's3://x')$$,
	$$SELECT ostrel.update_storage_location('other_srv', 's3://x', NULL, '{"token": "t"}')$$,
	$$SELECT ostrel.update_storage_location('other_srv', 's3://x', NULL, NULL, '{"token": "t"}')$$,
	$$SELECT ostrel.delete_storage_location('other_srv')$$]) AS call;
SELECT s.srvname, w.fdwname, s.srvoptions, (SELECT count(*) FROM pg_foreign_table WHERE ftserver = s.oid) AS tables
FROM pg_foreign_server AS s JOIN pg_foreign_data_wrapper AS w ON w.oid = s.srvfdw
WHERE s.srvname = 'other_srv';
SELECT to_regclass('other_ft') AS other_ft;
SELECT count(*) FROM pg_user_mappings WHERE srvname = 'other_srv';
DROP FOREIGN TABLE other_ft;
DROP SERVER other_srv;
DROP FOREIGN DATA WRAPPER regress_other_fdw;

-- Update replaces the options entirely (delete + create).
SELECT ostrel.update_storage_location('loc1', 's3://bucket/new', '{"tier": "cold"}');
SELECT * FROM ostrel.get_storage_location('loc1');
SELECT ostrel.update_storage_location('loc1', 's3://bucket/new', '8d0c4a3e-2a1b-4c5d-8e9f-0a1b2c3d4e5f', NULL, '{"profile": "writer"}');
SELECT * FROM ostrel.get_storage_location('loc1');

-- Delete, then deleting again only notices.
SELECT ostrel.delete_storage_location('loc2');
SELECT ostrel.delete_storage_location('loc2');
SELECT name FROM ostrel.list_storage_locations();
SELECT count(*) FROM pg_user_mappings WHERE srvname = 'loc2';

-- Every error aborts the whole call: a bad credentials object leaves no server.
SELECT ostrel.create_storage_location('loc6', 's3://six', '{"region": "eu"}', '["not", "an", "object"]');
SELECT count(*) FROM pg_foreign_server WHERE srvname = 'loc6';
-- A NULL url reaches the generated statement as url NULL, a syntax error;
-- a NULL name cannot be formatted as an identifier; options must be an
-- object.
SELECT ostrel.create_storage_location('loc6', NULL);
\echo :SQLSTATE
SELECT ostrel.create_storage_location(NULL, 's3://six');
\echo :SQLSTATE
SELECT ostrel.create_storage_location('loc6', 's3://six', '"scalar"');
\echo :SQLSTATE
SELECT count(*) FROM pg_foreign_server WHERE srvname = 'loc6';
-- An msl_id that is no uuid is refused wherever it is written; nothing is
-- created or changed.
SELECT ostrel.create_storage_location('loc6', 's3://six', '{"msl_id": "not-a-uuid"}');
\echo :SQLSTATE
SELECT call, pg_temp.outcome(call) AS outcome
FROM unnest(ARRAY[
	$$SELECT ostrel.create_storage_location('loc6', 's3://six', '{"msl_id": ""}')$$,
	$$SELECT ostrel.create_storage_location_with_foreign_table('loc6', 's3://six', '{"msl_id": "x"}')$$,
	$$SELECT ostrel.update_storage_location('loc4', 's3://four', '{"msl_id": "x"}')$$,
	$$CREATE SERVER loc6 FOREIGN DATA WRAPPER ostrel_fdw OPTIONS (url 's3://six', msl_id 'not-a-uuid')$$,
	$$ALTER SERVER loc4 OPTIONS (ADD msl_id '7d0c4a3e-2a1b-4c5d-8e9f')$$,
	$$ALTER SERVER loc3 OPTIONS (SET msl_id 'x')$$]) AS call;
SELECT srvname, srvoptions FROM pg_foreign_server WHERE srvname IN ('loc3', 'loc4', 'loc6') ORDER BY srvname;
-- In any other catalog msl_id is an option like any other; a uuid in any
-- form the server reads is accepted and read back in its standard form.
CREATE USER MAPPING FOR PUBLIC SERVER loc4 OPTIONS (msl_id 'not-a-uuid');
SELECT ostrel.create_storage_location('loc6', 's3://six', '{"msl_id": "{7D0C4A3E2A1B4C5D8E9F0A1B2C3D4E5F}"}');
SELECT name, msl_id, options FROM ostrel.get_storage_location('loc6');
DROP USER MAPPING FOR PUBLIC SERVER loc4;
SELECT ostrel.delete_storage_location('loc6');
-- A server that holds one all the same (stored while the validator was
-- detached) lists with msl_id NULL: neither the listing nor the reading of
-- it fails; its text shows in v_server_options.
ALTER FOREIGN DATA WRAPPER ostrel_fdw NO VALIDATOR;
CREATE SERVER loc6 FOREIGN DATA WRAPPER ostrel_fdw OPTIONS (url 's3://six', msl_id 'not-a-uuid');
ALTER FOREIGN DATA WRAPPER ostrel_fdw VALIDATOR ostrel.storage_fdw_validator;
SELECT * FROM ostrel.list_storage_locations();
SELECT * FROM ostrel.get_storage_location('loc6');
SELECT * FROM ostrel.v_server_options WHERE srvname = 'loc6' ORDER BY key;
DROP SERVER loc6;

-- Listing is one pass over the user mappings, whatever the number of
-- locations: the scans of pg_user_mapping by one listing, with 4 locations
-- and with 44 (the catalogs analyzed first, so that the plan does not hang
-- on when autovacuum last looked at them).
CREATE FUNCTION pg_temp.mapping_scans_of_listing() RETURNS bigint
LANGUAGE plpgsql AS $$
DECLARE
	before bigint;
BEGIN
	SELECT coalesce(seq_scan, 0) + coalesce(idx_scan, 0) INTO before
	FROM pg_stat_xact_sys_tables WHERE relname = 'pg_user_mapping';
	PERFORM count(*) FROM ostrel.list_storage_locations();
	RETURN (SELECT coalesce(seq_scan, 0) + coalesce(idx_scan, 0) - before
	        FROM pg_stat_xact_sys_tables WHERE relname = 'pg_user_mapping');
END;
$$;
ANALYZE pg_foreign_server, pg_user_mapping, pg_authid;
SELECT count(*) AS locations, pg_temp.mapping_scans_of_listing() FROM ostrel.list_storage_locations();
SELECT count(ostrel.create_storage_location('scan_' || i, 's3://scan', NULL, '{"k": "v"}'))
FROM generate_series(1, 40) AS i;
ANALYZE pg_foreign_server, pg_user_mapping, pg_authid;
SELECT count(*) AS locations, pg_temp.mapping_scans_of_listing() FROM ostrel.list_storage_locations();
SELECT count(ostrel.delete_storage_location('scan_' || i)) FROM generate_series(1, 40) AS i;
DROP FUNCTION pg_temp.mapping_scans_of_listing();
DROP FUNCTION pg_temp.outcome(text);

-- Locations are not members of the extension but depend on its wrapper.
RESET ROLE;
DROP EXTENSION ostrel;
DROP EXTENSION ostrel CASCADE;
SELECT count(*) FROM pg_foreign_server;
DROP ROLE regress_ostrel_admin;
-- The extension's schema was created for it but is not part of it.
DROP SCHEMA ostrel;
