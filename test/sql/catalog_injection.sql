-- Keys of options and credentials reach CREATE SERVER / CREATE USER MAPPING
-- only as quoted option names: a key that is a valid unquoted option name
-- gives the same option as written unquoted, any other key is refused.
\set SHOW_CONTEXT never
CREATE EXTENSION ostrel;
-- Work as a role of known name: mappings FOR CURRENT_USER show in the output.
CREATE ROLE regress_ostrel_admin SUPERUSER;
SET ROLE regress_ostrel_admin;

-- For one key: the options the server stores when the key is written
-- unquoted into OPTIONS (...) by hand, against the options that
-- create_storage_location stores. Both attempts are always rolled back.
CREATE FUNCTION pg_temp.compare_key(k text) RETURNS text
LANGUAGE plpgsql AS $$
DECLARE
	raw_options text[];
	raw_state text := 'ok';
	new_options text[];
	new_state text := 'ok';
BEGIN
	BEGIN
		EXECUTE 'CREATE SERVER regress_raw FOREIGN DATA WRAPPER ostrel_fdw OPTIONS (url ''u'', '
		        || k || ' ''v'')';
		SELECT srvoptions INTO raw_options FROM pg_foreign_server WHERE srvname = 'regress_raw';
		RAISE SQLSTATE 'RGRES';
	EXCEPTION WHEN OTHERS THEN
		IF SQLSTATE <> 'RGRES' THEN raw_state := SQLSTATE; END IF;
	END;
	BEGIN
		PERFORM ostrel.create_storage_location('regress_new', 'u', json_build_object(k, 'v'));
		SELECT srvoptions INTO new_options FROM pg_foreign_server WHERE srvname = 'regress_new';
		RAISE SQLSTATE 'RGRES';
	EXCEPTION WHEN OTHERS THEN
		IF SQLSTATE <> 'RGRES' THEN new_state := SQLSTATE; END IF;
	END;
	IF raw_state = 'ok' AND new_state = 'ok' AND raw_options = new_options THEN
		RETURN 'same: ' || new_options[2];
	ELSIF raw_state <> 'ok' AND new_state = '42602' THEN
		RETURN 'refused';
	END IF;
	RETURN format('differs: unquoted %s %s, now %s %s', raw_state, raw_options, new_state, new_options);
END;
$$;

-- Every keyword of the server, in lower and upper case, is accepted as an
-- option name and gives the same option.
SET client_min_messages = warning;
SELECT count(*) > 400 AS many_keywords,
       count(*) FILTER (WHERE outcome NOT LIKE 'same: %') AS differing
FROM (SELECT w, pg_temp.compare_key(w) AS outcome
      FROM pg_get_keywords() AS kw, LATERAL (VALUES (kw.word), (upper(kw.word))) AS v(w)) AS t;
SELECT w, outcome
FROM (SELECT w, pg_temp.compare_key(w) AS outcome
      FROM pg_get_keywords() AS kw, LATERAL (VALUES (kw.word), (upper(kw.word))) AS v(w)) AS t
WHERE outcome NOT LIKE 'same: %';

-- Identifier-shaped keys are folded as the server folds them (ASCII only,
-- truncated at 63 bytes); everything else is refused. The last group
-- worked unquoted only as SQL around a name (padding, quotes, comments)
-- and is refused now.
SELECT k AS key, pg_temp.compare_key(k) AS outcome
FROM unnest(ARRAY[
	'region', 'Endpoint', 'REGION', '_x', 'a1', 'a$b', 'x_Y_z', 'Äpfel', 'naïve_Ö', 'É',
	repeat('Ab', 40), repeat('é', 40),
	'', '1abc', '$a', 'a b', 'a-b', 'a.b', 'a=b', 'a''b', 'a;b', 'a,b', E'a\nb', 'a"b', 'a--c',
	' region', 'region ', '"Quoted"', 'a/*c*/', 'U&"x"']) AS k;
RESET client_min_messages;

-- The error names the key and the list it came from.
SELECT ostrel.create_storage_location('loc1', 's3://one', '{"region": "eu", "bad key": "x"}');
\echo :SQLSTATE
SELECT ostrel.create_storage_location('loc1', 's3://one', NULL, '{"profile": "p", "p=q": "x"}');
\echo :SQLSTATE

-- Statements smuggled in keys never run.
SELECT ostrel.create_storage_location('loc1', 's3://one',
    '{"a ''b''); CREATE ROLE regress_ostrel_pwned SUPERUSER; --": "x"}');
\echo :SQLSTATE
SELECT ostrel.create_storage_location('loc1', 's3://one', NULL,
    '{"user ''u'') ; CREATE ROLE regress_ostrel_pwned; CREATE USER MAPPING FOR PUBLIC SERVER loc1 OPTIONS (x": "y"}');
\echo :SQLSTATE
SELECT ostrel.update_storage_location('loc1', 's3://one',
    '{"region /* */ ''eu''), (x": "y"}');
\echo :SQLSTATE

-- Values and names are quoted: quotes, semicolons, comment markers, "=",
-- backslashes and non-ASCII letters are stored as written.
SELECT ostrel.create_storage_location('it''s "loc"; --',
    $$'); DROP TABLE ostrel.config; --$$,
    $${"region": "eu'); CREATE ROLE regress_ostrel_pwned; --", "note": "a=b=c", "path": "C:\\dir\\", "Größe": "/* ü */ -- ;"}$$,
    $${"token": "t'); DROP SERVER x; --"}$$);
CREATE SCHEMA x;
SELECT ostrel.create_storage_location_with_foreign_table('x.y''); DROP EXTENSION ostrel CASCADE; --', 's3://two');
SELECT srvname, srvoptions FROM pg_foreign_server ORDER BY srvname;
SELECT srvname, usename, umoptions FROM pg_user_mappings ORDER BY srvname;
SELECT * FROM ostrel.v_foreign_tables;
-- A value reads back as everything after the first "=".
SELECT name, url, options, credentials FROM ostrel.get_storage_location('it''s "loc"; --');

-- A JSON null value is refused, naming the key, and nothing is created;
-- other values are stored as their JSON text.
SELECT ostrel.create_storage_location('loc2', 's3://two', '{"a": "1", "b": null, "c": "3"}');
\echo :SQLSTATE
SELECT ostrel.create_storage_location('loc2', 's3://two', NULL, '{"user": null}');
\echo :SQLSTATE
SELECT ostrel.create_storage_location('loc2', 's3://two', '{"n": 5, "t": true, "o": {"x": [1, null]}}');
SELECT srvoptions FROM pg_foreign_server WHERE srvname = 'loc2';

-- Nothing but the intended servers and mappings exists, ostrel.config is
-- intact, no role was created.
SELECT srvname FROM pg_foreign_server ORDER BY srvname;
SELECT count(*) FROM pg_user_mappings;
SELECT * FROM ostrel.config;
SELECT count(*) FROM pg_roles WHERE rolname LIKE 'regress_ostrel_pwned%';

DROP FUNCTION pg_temp.compare_key(text);
DROP SCHEMA x CASCADE;
RESET ROLE;
DROP EXTENSION ostrel CASCADE;
DROP ROLE regress_ostrel_admin;
-- The extension's schema was created for it but is not part of it.
DROP SCHEMA ostrel;
