-- The module's SQL-callable functions and its error bridge.
CREATE EXTENSION ostrel;
CREATE EXTENSION ostrel_test;

-- The metadata row, and two evaluations in one query with their own rows.
SELECT * FROM ostrel.storage_fdw_meta();
SELECT a.name, a.version, b.author, b.website IS NULL AS no_website
  FROM ostrel.storage_fdw_meta() a, ostrel.storage_fdw_meta() b;
SELECT (ostrel.storage_fdw_meta()).name, (ostrel.storage_fdw_meta()).author;

-- The validator accepts anything but a NULL options array.
SELECT ostrel.storage_fdw_validator(ARRAY['anything=1'], 0);
SELECT ostrel.storage_fdw_validator('{}', NULL);
SELECT ostrel.storage_fdw_validator(ARRAY[NULL, 'x=1=2'], 'pg_foreign_server'::regclass);
SELECT ostrel_test.show_error($$SELECT ostrel.storage_fdw_validator(NULL, 0)$$);

-- The wrapper has no validator: any server option is stored as written.
CREATE SERVER module_srv FOREIGN DATA WRAPPER ostrel_fdw
  OPTIONS (anything 'goes', "Mixed Case" 'x=y', url 's3://b?x=1');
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
