-- What an ordinary role may do: create and manage its own locations, see
-- only the credentials pg_user_mappings shows it, nothing of ostrel.config
-- or the views, nothing of another role's location.
\set SHOW_CONTEXT never
CREATE EXTENSION ostrel;
CREATE ROLE regress_ostrel_alice;
CREATE ROLE regress_ostrel_bob;

SET ROLE regress_ostrel_alice;
SELECT ostrel.create_storage_location('alice_loc', 's3://alice', '{"region": "eu"}', '{"alice_token": "a-secret"}');
SELECT * FROM ostrel.list_storage_locations();
SELECT * FROM ostrel.config;
\echo :SQLSTATE
SELECT * FROM ostrel.get_default_storage_location();
\echo :SQLSTATE
SELECT ostrel.set_default_storage_location('alice_loc');
\echo :SQLSTATE
SELECT * FROM ostrel.v_server_options;
\echo :SQLSTATE
SELECT * FROM ostrel.v_foreign_tables;
\echo :SQLSTATE
SELECT * FROM ostrel.v_foreign_table_options;
\echo :SQLSTATE
RESET ROLE;

-- Mappings of other users and of PUBLIC on alice's server.
CREATE USER MAPPING FOR regress_ostrel_bob SERVER alice_loc OPTIONS (bob_token 'b-secret');
CREATE USER MAPPING FOR PUBLIC SERVER alice_loc OPTIONS (shared 's');

-- A superuser sees every mapping's options; alice (the owner) hers and
-- PUBLIC's; bob, without USAGE on the server, none.
SELECT name, credentials FROM ostrel.get_storage_location('alice_loc');
SET ROLE regress_ostrel_alice;
SELECT name, credentials FROM ostrel.get_storage_location('alice_loc');
SET ROLE regress_ostrel_bob;
SELECT name, credentials FROM ostrel.list_storage_locations();

-- bob cannot delete alice's location; the failed call changes nothing.
SELECT ostrel.delete_storage_location('alice_loc');
\echo :SQLSTATE
SELECT ostrel.update_storage_location('alice_loc', 's3://bob');
\echo :SQLSTATE
RESET ROLE;
SELECT srvname, srvowner::regrole, srvoptions FROM pg_foreign_server;
SELECT usename, umoptions FROM pg_user_mappings ORDER BY usename;

-- alice updates and deletes her own location.
SET ROLE regress_ostrel_alice;
SELECT ostrel.update_storage_location('alice_loc', 's3://alice2', NULL, '{"alice_token": "a2"}');
SELECT * FROM ostrel.get_storage_location('alice_loc');
SELECT ostrel.delete_storage_location('alice_loc');
RESET ROLE;
SELECT count(*) FROM pg_foreign_server;

-- Name squatting: alice creates the location prod and lets everybody use
-- its server. A call to create prod adds the caller's credentials only
-- when the caller acts as prod's owner: alice, or a role that has her
-- privileges through inherited membership. Everybody else is refused (a
-- superuser too) and no mapping of theirs is written, since alice could
-- point the url anywhere once their credentials were attached.
SET ROLE regress_ostrel_alice;
SELECT ostrel.create_storage_location('prod', 's3://prod', NULL, '{"token": "alice"}');
GRANT USAGE ON FOREIGN SERVER prod TO PUBLIC;
RESET ROLE;
CREATE ROLE regress_ostrel_carol;
GRANT regress_ostrel_alice TO regress_ostrel_carol;
CREATE ROLE regress_ostrel_dave;
GRANT regress_ostrel_alice TO regress_ostrel_dave WITH INHERIT FALSE;
CREATE ROLE regress_ostrel_root SUPERUSER;
CREATE ROLE regress_ostrel_root_member SUPERUSER;
GRANT regress_ostrel_alice TO regress_ostrel_root_member;
-- The error as bob sees it.
SET ROLE regress_ostrel_bob;
SELECT ostrel.create_storage_location('prod', 's3://prod', NULL, '{"token": "bob"}');
\echo :SQLSTATE
RESET ROLE;
-- Each role's attempt, in a subtransaction of its own.
CREATE FUNCTION pg_temp.as_role(role_name text, statement text) RETURNS text
LANGUAGE plpgsql AS $$
DECLARE
	result text := 'ok';
BEGIN
	BEGIN
		EXECUTE format('SET LOCAL ROLE %I', role_name);
		EXECUTE statement;
		RESET ROLE;
	EXCEPTION WHEN OTHERS THEN
		result := SQLSTATE || ': ' || SQLERRM;
	END;
	RETURN result;
END;
$$;
SET client_min_messages = warning;
SELECT r AS role, c AS call, pg_temp.as_role(r, c) AS outcome
FROM unnest(ARRAY['regress_ostrel_bob', 'regress_ostrel_dave', 'regress_ostrel_root',
                  'regress_ostrel_carol', 'regress_ostrel_root_member', 'regress_ostrel_alice'])
         WITH ORDINALITY AS rr(r, i),
     unnest(ARRAY[$$SELECT ostrel.create_storage_location('prod', 's3://prod', NULL, '{"token": "t"}')$$,
                  $$SELECT ostrel.create_storage_location_with_foreign_table('prod', 's3://prod', NULL, '{"token": "t"}')$$,
                  $$SELECT ostrel.create_storage_location('prod', 's3://prod', '00000000-0000-0000-0000-0000000000aa', NULL, '{"token": "t"}')$$])
         WITH ORDINALITY AS cc(c, j)
WHERE i <= 3 OR j = 1
ORDER BY i, j;
RESET client_min_messages;
-- Only alice's and her privileged members' mappings exist, no foreign
-- table was created, prod is as alice made it.
SELECT usename, umoptions FROM pg_user_mappings WHERE srvname = 'prod' ORDER BY usename;
SELECT count(*) AS foreign_tables FROM pg_foreign_table;
SELECT srvname, srvowner::regrole, srvoptions FROM pg_foreign_server;
SET ROLE regress_ostrel_alice;
SELECT ostrel.delete_storage_location('prod');
RESET ROLE;
DROP ROLE regress_ostrel_carol, regress_ostrel_dave, regress_ostrel_root, regress_ostrel_root_member;

DROP ROLE regress_ostrel_alice, regress_ostrel_bob;
DROP EXTENSION ostrel;
-- The extension's schema was created for it but is not part of it.
DROP SCHEMA ostrel;
