-- Names the server would truncate to its identifier length (63 bytes) are
-- refused with SQLSTATE 42622 by every function that takes one, before
-- anything is created: two long names sharing their first 63 bytes would
-- otherwise address one server. 63 bytes are accepted, in one- and
-- multibyte characters.
\set SHOW_CONTEXT never
CREATE EXTENSION ostrel;
CREATE ROLE regress_ostrel_admin SUPERUSER;
SET ROLE regress_ostrel_admin;
CREATE SCHEMA s;
-- A relation with a 63-byte name: the 64-byte name below would truncate to it.
SELECT format('CREATE TABLE s.%I (id int)', 'existing' || repeat('a', 55)) \gexec

-- The error as a user sees it.
SELECT ostrel.create_storage_location(repeat('a', 63) || 'b', 's3://x');
\echo :SQLSTATE

-- One call per row; each runs in a subtransaction and reports its SQLSTATE.
-- 64-byte names: 64 ASCII letters, 32 two-byte letters (é), 21 three-byte
-- characters and one more byte.
CREATE FUNCTION pg_temp.outcome(statement text) RETURNS text
LANGUAGE plpgsql AS $$
BEGIN
	EXECUTE statement;
	RETURN 'ok';
EXCEPTION WHEN OTHERS THEN
	RETURN SQLSTATE;
END;
$$;
SET client_min_messages = warning;
SELECT call, pg_temp.outcome(format(call, repeat('a', 64))) AS outcome
FROM unnest(ARRAY[
	'SELECT ostrel.create_storage_location(%L, ''s3://x'')',
	'SELECT ostrel.create_storage_location(%L, ''s3://x'', NULL, NULL, NULL)',
	'SELECT ostrel.create_storage_location_with_foreign_table(%L, ''s3://x'')',
	'SELECT ostrel.create_storage_location_with_foreign_table(''s.'' || %L, ''s3://x'')',
	'SELECT ostrel.update_storage_location(%L, ''s3://x'')',
	'SELECT * FROM ostrel.get_storage_location(%L)',
	'SELECT ostrel.set_default_storage_location(%L)',
	'SELECT ostrel.delete_storage_location(%L)',
	'SELECT ostrel.create_foreign_table(%L, ''loc'')',
	'SELECT ostrel.create_foreign_table(''s.'' || %L, ''loc'')',
	'SELECT ostrel.create_foreign_table(%L || ''.t'', ''loc'')',
	'SELECT ostrel.create_foreign_table(''t'', %L)',
	'SELECT * FROM ostrel.relation_with_schema(%L)',
	'SELECT * FROM ostrel.relation_with_schema(%L || ''.t'')',
	'SELECT * FROM ostrel.resolve_relation_schema(''s.existing'' || substr(%L, 9))',
	'SELECT * FROM ostrel.resolve_relation_schema(''"'' || %L || ''".existing'')'
	]) WITH ORDINALITY AS c(call, k)
ORDER BY k;
-- The multibyte names give the same outcomes.
SELECT n.i, count(*) FILTER (WHERE pg_temp.outcome(format(call, long)) = '42622') AS refused, count(*) AS calls
FROM unnest(ARRAY[repeat('a', 64), repeat('é', 32), repeat('€', 21) || 'x']) WITH ORDINALITY AS n(long, i),
     unnest(ARRAY[
	'SELECT ostrel.create_storage_location(%L, ''s3://x'')',
	'SELECT ostrel.create_storage_location_with_foreign_table(%L, ''s3://x'')',
	'SELECT ostrel.update_storage_location(%L, ''s3://x'')',
	'SELECT * FROM ostrel.get_storage_location(%L)',
	'SELECT ostrel.set_default_storage_location(%L)',
	'SELECT ostrel.delete_storage_location(%L)',
	'SELECT ostrel.create_foreign_table(%L, ''loc'')',
	'SELECT ostrel.create_foreign_table(''t'', %L)',
	'SELECT * FROM ostrel.relation_with_schema(%L)',
	'SELECT * FROM ostrel.resolve_relation_schema(%L)'
	]) AS call
GROUP BY n.i ORDER BY n.i;
RESET client_min_messages;
-- Nothing was created.
SELECT count(*) AS servers FROM pg_foreign_server;
SELECT count(*) AS foreign_tables FROM pg_foreign_table;
SELECT * FROM ostrel.config;

-- A location name of 60 bytes has a table name ("_ft" appended) of 63: both
-- fit. One byte more and the table name would not: refused before the
-- location exists.
SELECT octet_length(ostrel.create_storage_location_with_foreign_table(repeat('é', 30), 's3://x')) AS bytes;
SELECT ostrel.create_storage_location_with_foreign_table(repeat('é', 30) || 'x', 's3://x');
\echo :SQLSTATE
SELECT octet_length(srvname) FROM pg_foreign_server;

-- 63 bytes work end to end: create, read, default, delete.
SELECT octet_length(ostrel.create_storage_location(repeat('b', 63), 's3://b63', NULL, '{"k": "v"}')) AS bytes;
SELECT octet_length(name) AS bytes, url, credentials FROM ostrel.get_storage_location(repeat('b', 63));
SELECT octet_length(ostrel.set_default_storage_location(repeat('b', 63))) AS bytes;
SELECT ostrel.delete_storage_location(repeat('b', 63));
SELECT count(*) FROM ostrel.get_storage_location(repeat('b', 63));

DROP FUNCTION pg_temp.outcome(text);
DROP SCHEMA s CASCADE;
RESET ROLE;
DROP EXTENSION ostrel CASCADE;
DROP ROLE regress_ostrel_admin;
DROP SCHEMA ostrel;
