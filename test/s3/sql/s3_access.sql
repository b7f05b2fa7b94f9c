-- Who may reach which endpoint with which credentials: the endpoint
-- allow-list, credentials only in user mappings and never shown, the
-- executing role's mapping, anonymous access, errors of the store mapped to
-- SQLSTATEs, TLS with the configured authorities, and cancel.
\set VERBOSITY terse
\getenv endpoint S3_ENDPOINT
\getenv tls_endpoint S3_ENDPOINT_TLS
\getenv ca_file S3_CA_FILE
\getenv silent S3_SILENT_ENDPOINT
\getenv key_id AWS_ACCESS_KEY_ID
\getenv secret AWS_SECRET_ACCESS_KEY
\getenv bucket S3_BUCKET
\set url 's3://' :bucket '/access'
CREATE EXTENSION ostrel;
-- Runs a statement; its SQLSTATE and message when it fails, with this run's
-- bucket and endpoints replaced by placeholders.
SELECT set_config('s3.bucket', :'bucket', false) AS b, set_config('s3.endpoint', :'endpoint', false) AS e,
       set_config('s3.tls_endpoint', :'tls_endpoint', false) AS t, set_config('s3.key_id', :'key_id', false) AS k
\gset unused_
CREATE FUNCTION try(query text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  state text;
  msg text;
BEGIN
  EXECUTE query;
  RETURN 'ok';
EXCEPTION WHEN OTHERS THEN
  GET STACKED DIAGNOSTICS state = RETURNED_SQLSTATE, msg = MESSAGE_TEXT;
  RETURN state || ' ' || replace(replace(replace(msg, current_setting('s3.bucket'), '<bucket>'),
                                         current_setting('s3.tls_endpoint'), '<tls-endpoint>'),
                                 current_setting('s3.endpoint'), '<endpoint>');
END $$;
GRANT EXECUTE ON FUNCTION try(text) TO PUBLIC;
CREATE ROLE regress_s3_reader;
CREATE ROLE regress_s3_other;

-- A location and a mapping for the current user.
CREATE SERVER loc FOREIGN DATA WRAPPER ostrel_fdw OPTIONS (storage_access 's3', url :'url', endpoint :'endpoint', region 'default');
CREATE USER MAPPING FOR CURRENT_USER SERVER loc OPTIONS (access_key_id :'key_id', secret_access_key :'secret');
CREATE FOREIGN TABLE t (key text, size bigint, last_modified timestamptz, body bytea) SERVER loc OPTIONS (rowid_column 'key');
GRANT SELECT, INSERT ON t TO regress_s3_reader;

-- No endpoint allowed: nothing is sent.
SELECT try('SELECT count(*) FROM t');
SET ostrel.allowed_s3_endpoints = 'http://other.invalid:1';
SELECT try('SELECT count(*) FROM t');
SET ostrel.allowed_s3_endpoints = :'endpoint';
SELECT count(*) FROM t;
-- Only a superuser sets it.
SET ROLE regress_s3_reader;
SET ostrel.allowed_s3_endpoints = 'http://10.0.0.1';
RESET ROLE;

-- Credentials belong in user mappings: refused in server and table options.
CREATE SERVER leak FOREIGN DATA WRAPPER ostrel_fdw OPTIONS (storage_access 's3', url 's3://b', endpoint 'http://h', secret_access_key 'shh');
ALTER SERVER loc OPTIONS (ADD access_key_id 'x');
CREATE FOREIGN TABLE leak_t (key text) SERVER loc OPTIONS (session_token 'shh');
-- Never shown by EXPLAIN.
EXPLAIN (VERBOSE, COSTS OFF) SELECT * FROM t WHERE key = 'k';

-- The executing role's own mapping: none for regress_s3_reader yet, then PUBLIC's
-- anonymous one, which the bucket refuses.
SET ROLE regress_s3_reader;
SELECT count(*) FROM t;
RESET ROLE;
CREATE USER MAPPING FOR PUBLIC SERVER loc OPTIONS (anonymous 'true');
SET ROLE regress_s3_reader;
SELECT try('SELECT count(*) FROM t');
SELECT try($$INSERT INTO t (key, body) VALUES ('anon', 'x')$$);
RESET ROLE;
-- A mapping without keys.
CREATE USER MAPPING FOR regress_s3_other SERVER loc OPTIONS (access_key_id :'key_id');
GRANT SELECT ON t TO regress_s3_other;
SET ROLE regress_s3_other;
SELECT count(*) FROM t;
RESET ROLE;
-- Through a view, the view owner's mapping is used.
CREATE VIEW v AS SELECT key FROM t;
GRANT SELECT ON v TO regress_s3_reader;
SET ROLE regress_s3_reader;
SELECT count(*) FROM v;
RESET ROLE;

-- A wrong secret: refused, and neither the secret nor the key id in the
-- message or detail.
CREATE SERVER wrong FOREIGN DATA WRAPPER ostrel_fdw OPTIONS (storage_access 's3', url :'url', endpoint :'endpoint', region 'default');
CREATE USER MAPPING FOR CURRENT_USER SERVER wrong OPTIONS (access_key_id :'key_id', secret_access_key 'not-the-secret');
CREATE FOREIGN TABLE wrong_t (key text) SERVER wrong;
DO $$
DECLARE
  state text; msg text; detail text;
BEGIN
  PERFORM count(*) FROM wrong_t;
EXCEPTION WHEN OTHERS THEN
  GET STACKED DIAGNOSTICS state = RETURNED_SQLSTATE, msg = MESSAGE_TEXT, detail = PG_EXCEPTION_DETAIL;
  RAISE NOTICE '% % | secret shown: % | key id shown: %', state, replace(replace(msg, current_setting('s3.bucket'), '<bucket>'), current_setting('s3.endpoint'), '<endpoint>'),
    (msg || detail) LIKE '%not-the-secret%', (msg || detail) LIKE '%' || current_setting('s3.key_id') || '%';
END $$;

-- A bucket that does not exist.
CREATE SERVER nobucket FOREIGN DATA WRAPPER ostrel_fdw OPTIONS (storage_access 's3', url 's3://ostrel-no-such-bucket', endpoint :'endpoint', region 'default');
CREATE USER MAPPING FOR CURRENT_USER SERVER nobucket OPTIONS (access_key_id :'key_id', secret_access_key :'secret');
CREATE FOREIGN TABLE nobucket_t (key text) SERVER nobucket;
SELECT try('SELECT count(*) FROM nobucket_t');

-- Bad options are refused when the server is created or altered; a server
-- that does not opt in is not checked.
CREATE SERVER badurl FOREIGN DATA WRAPPER ostrel_fdw OPTIONS (storage_access 's3', url 'file:///tmp', endpoint :'endpoint');
CREATE SERVER bad FOREIGN DATA WRAPPER ostrel_fdw OPTIONS (storage_access 's3', url 's3://ok-bucket', endpoint :'endpoint');
ALTER SERVER bad OPTIONS (ADD retries 'many');
ALTER SERVER bad OPTIONS (ADD max_connections '65');
ALTER SERVER bad OPTIONS (DROP endpoint);
ALTER SERVER bad OPTIONS (ADD addressing_style 'sideways');
ALTER SERVER bad OPTIONS (SET endpoint 'http://user@host');
ALTER SERVER bad OPTIONS (SET url 's3://ok-bucket/../up');
ALTER SERVER bad OPTIONS (ADD read_timeout_ms '250', ADD region 'eu');
CREATE SERVER plain FOREIGN DATA WRAPPER ostrel_fdw OPTIONS (url 's3://any thing', retries 'many');

-- TLS: the server's certificate is trusted only with the configured
-- authorities.
SET ostrel.allowed_s3_endpoints = :'tls_endpoint';
CREATE SERVER tls FOREIGN DATA WRAPPER ostrel_fdw OPTIONS (storage_access 's3', url :'url', endpoint :'tls_endpoint', region 'default');
CREATE USER MAPPING FOR CURRENT_USER SERVER tls OPTIONS (access_key_id :'key_id', secret_access_key :'secret');
CREATE FOREIGN TABLE tls_t (key text, body bytea) SERVER tls OPTIONS (rowid_column 'key');
SELECT try('SELECT count(*) FROM tls_t');
SET ostrel.s3_ca_file = :'ca_file';
INSERT INTO tls_t VALUES ('over-tls', 'secure');
SELECT key, convert_from(body, 'UTF8') FROM tls_t;
DELETE FROM tls_t;

-- A peer that never answers: cancelled by statement_timeout within the
-- statement, and the session goes on.
SET ostrel.allowed_s3_endpoints = :'silent';
CREATE SERVER silent FOREIGN DATA WRAPPER ostrel_fdw OPTIONS (storage_access 's3', url 's3://quiet', endpoint :'silent', read_timeout_ms '600000', retries '0');
CREATE USER MAPPING FOR CURRENT_USER SERVER silent OPTIONS (anonymous 'true');
CREATE FOREIGN TABLE silent_t (key text, body bytea) SERVER silent OPTIONS (rowid_column 'key');
SET statement_timeout = '300ms';
SELECT count(*) FROM silent_t;
INSERT INTO silent_t VALUES ('k', 'v');
INSERT INTO silent_t SELECT 'k' || i, 'v' FROM generate_series(1, 40) i;
RESET statement_timeout;
SELECT 1 AS still_here;

DROP OWNED BY regress_s3_reader, regress_s3_other;
DROP EXTENSION ostrel CASCADE;
DROP ROLE regress_s3_reader;
DROP ROLE regress_s3_other;
