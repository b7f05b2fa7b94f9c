-- Credential values stay out of errors: when the generated CREATE USER
-- MAPPING fails, the error keeps its SQLSTATE, message, detail and hint, and
-- neither its context (shown to the client and written to the server log)
-- nor any other field carries the statement with the values.
\set SHOW_CONTEXT never
CREATE EXTENSION ostrel;
CREATE ROLE regress_ostrel_alice;
CREATE ROLE regress_ostrel_bob;
SET ROLE regress_ostrel_alice;
SELECT ostrel.create_storage_location('alice_loc', 's3://alice', NULL, '{"token": "alice-secret"}');
RESET ROLE;

-- Every field of the error a call raises, and whether any holds the secret.
-- The credentials are a bound parameter, as a careful client passes them,
-- so that the calling statement itself does not hold them.
CREATE FUNCTION pg_temp.error_of(statement text, credentials json, secret text)
RETURNS TABLE (state text, message text, detail text, hint text, secret_seen boolean)
LANGUAGE plpgsql AS $$
DECLARE
	context text;
BEGIN
	EXECUTE statement USING credentials;
	state := 'no error';
	RETURN NEXT;
EXCEPTION WHEN OTHERS THEN
	GET STACKED DIAGNOSTICS state = RETURNED_SQLSTATE, message = MESSAGE_TEXT,
	                        detail = PG_EXCEPTION_DETAIL, hint = PG_EXCEPTION_HINT,
	                        context = PG_EXCEPTION_CONTEXT;
	secret_seen := strpos(concat_ws('|', message, detail, hint, context), secret) > 0;
	RETURN NEXT;
END;
$$;

-- An option given twice (keys that fold to one name), and a mapping on a
-- server the caller may not use.
SELECT * FROM pg_temp.error_of(
	$$SELECT ostrel.create_storage_location('dup_loc', 's3://dup', NULL, $1)$$,
	'{"Token": "dup-secret-1", "token": "dup-secret-2"}', 'dup-secret');
SET ROLE regress_ostrel_bob;
SELECT * FROM pg_temp.error_of(
	$$SELECT ostrel.create_storage_location('alice_loc', 's3://alice', NULL, $1)$$,
	'{"token": "bob-secret"}', 'bob-secret');
RESET ROLE;
-- The client sees the same error as before, without the statement.
\set SHOW_CONTEXT always
SELECT ostrel.create_storage_location('dup_loc', 's3://dup', NULL, '{"Token": "dup-secret-1", "token": "dup-secret-2"}');
\echo :SQLSTATE
\set SHOW_CONTEXT never
-- Nothing of the failed calls is left.
SELECT srvname, usename FROM pg_user_mappings ORDER BY srvname, usename;

DROP ROLE regress_ostrel_bob;
DROP EXTENSION ostrel CASCADE;
DROP ROLE regress_ostrel_alice;
DROP SCHEMA ostrel;
