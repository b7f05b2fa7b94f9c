-- The module's SQL-callable functions and its error bridge.
CREATE EXTENSION ostrel;
CREATE EXTENSION ostrel_test;

-- The metadata row, and two evaluations in one query with their own rows.
SELECT * FROM ostrel.storage_fdw_meta();
SELECT a.name, a.version, b.author, b.website IS NULL AS no_website
  FROM ostrel.storage_fdw_meta() a, ostrel.storage_fdw_meta() b;
SELECT (ostrel.storage_fdw_meta()).name, (ostrel.storage_fdw_meta()).author;

-- The validator accepts any option name and value but a server's msl_id
-- that is no uuid; a NULL options array is an internal error.
SELECT ostrel.storage_fdw_validator(ARRAY['anything=1'], 0);
SELECT ostrel.storage_fdw_validator('{}', NULL);
SELECT ostrel.storage_fdw_validator(ARRAY[NULL, 'x=1=2'], 'pg_foreign_server'::regclass);
SELECT ostrel_test.show_error($$SELECT ostrel.storage_fdw_validator(NULL, 0)$$);
-- msl_id in each catalog the server names (and in none).
SELECT c AS catalog,
       ostrel_test.show_error(format('SELECT ostrel.storage_fdw_validator(%L, %s)',
                                     ARRAY['url=s3://b', 'msl_id=not-a-uuid'], c)) AS outcome
FROM unnest(ARRAY[$c$'pg_foreign_server'::regclass$c$, $c$'pg_user_mapping'::regclass$c$,
                  $c$'pg_foreign_table'::regclass$c$, $c$'pg_attribute'::regclass$c$,
                  $c$'pg_foreign_data_wrapper'::regclass$c$, '0', 'NULL']) AS c;
-- It reads a uuid exactly as the server's uuid input does: for each text,
-- the validator accepts it as a server's msl_id when the cast to uuid would.
SELECT v AS value, pg_input_is_valid(v, 'uuid') AS cast_accepts,
       ostrel_test.show_error(format('SELECT ostrel.storage_fdw_validator(%L, ''pg_foreign_server''::regclass)',
                                     ARRAY['msl_id=' || v])) = 'no error' AS validator_accepts
FROM unnest(ARRAY[
  '7d0c4a3e-2a1b-4c5d-8e9f-0a1b2c3d4e5f', '7D0C4A3E-2A1B-4C5D-8E9F-0A1B2C3D4E5F',
  '{7d0c4a3e-2a1b-4c5d-8e9f-0a1b2c3d4e5f}', '7d0c4a3e2a1b4c5d8e9f0a1b2c3d4e5f',
  '7d0c-4a3e-2a1b-4c5d-8e9f-0a1b-2c3d-4e5f', '{7d0c4a3e2a1b4c5d8e9f0a1b2c3d4e5f}',
  '', 'not-a-uuid', '7d0c4a3e-2a1b-4c5d-8e9f-0a1b2c3d4e5', '7d0c4a3e-2a1b-4c5d-8e9f-0a1b2c3d4e5f0',
  '7d0c4a3e-2a1b-4c5d-8e9f-0a1b2c3d4e5f-', '-7d0c4a3e-2a1b-4c5d-8e9f-0a1b2c3d4e5f',
  '7d0-c4a3e-2a1b-4c5d-8e9f-0a1b2c3d4e5f', '7d0c4a3e--2a1b-4c5d-8e9f-0a1b2c3d4e5f',
  '{7d0c4a3e-2a1b-4c5d-8e9f-0a1b2c3d4e5f', '7d0c4a3e-2a1b-4c5d-8e9f-0a1b2c3d4e5f}',
  ' 7d0c4a3e-2a1b-4c5d-8e9f-0a1b2c3d4e5f', '7d0c4a3e-2a1b-4c5d-8e9f-0a1b2c3d4e5f ',
  '7d0c4a3e-2a1b-4c5d-8e9f-0a1b2c3d4e5g', '7d0c4a3e-2a1b-4c5d-8e9f-0a1b2c3d4e5f=x',
  '７d0c4a3e-2a1b-4c5d-8e9f-0a1b2c3d4e5f']) AS v;

-- The wrapper's validator keeps every other server option as written.
CREATE SERVER module_srv FOREIGN DATA WRAPPER ostrel_fdw
  OPTIONS (anything 'goes', "Mixed Case" 'x=y', url 's3://b?x=1', mslXid 'x', "MSL_ID" 'y');
SELECT srvname, srvoptions FROM pg_foreign_server WHERE srvname = 'module_srv';
DROP SERVER module_srv;

-- A server error raised inside the module reaches the client unchanged:
-- here the set-returning support refuses a caller that cannot take a set.
CREATE FUNCTION ostrel_test.meta_as_scalar() RETURNS text
  AS 'ostrel', 'storage_fdw_meta_wrapper' LANGUAGE c;
SELECT ostrel_test.show_error($$SELECT ostrel_test.meta_as_scalar()$$);
-- The same entry point with a result type it does not produce fails as an
-- internal error.
CREATE FUNCTION ostrel_test.meta_two_columns(OUT a text, OUT b text) RETURNS SETOF record
  AS 'ostrel', 'storage_fdw_meta_wrapper' LANGUAGE c;
SELECT ostrel_test.show_error($$SELECT * FROM ostrel_test.meta_two_columns()$$);
-- The backend survives both.
SELECT name FROM ostrel.storage_fdw_meta();

-- Every kind of failure unwinds the C++ objects of the failing body before
-- the server reports it, also a server error raised while a bump context
-- (which cannot free single chunks) is current: the server's error is
-- reported unchanged. Server errors caught and dropped by the body leave
-- nothing on the server's error stack (it holds only a few: the sixth would
-- stop the whole server).
SELECT kind, ostrel_test.show_error(format('SELECT ostrel_test.guard_probe_fail(%L)', kind)) AS error,
       ostrel_test.guard_probe_destroyed() AS destroyed
  FROM unnest(ARRAY['server error', 'server error in a bump context', 'adapter error',
                    'internal failure', 'swallowed server errors', 'none']) kind;

DROP EXTENSION ostrel_test;
DROP EXTENSION ostrel;
