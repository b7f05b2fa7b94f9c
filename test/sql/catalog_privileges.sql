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

DROP ROLE regress_ostrel_alice, regress_ostrel_bob;
DROP EXTENSION ostrel;
-- The extension's schema was created for it but is not part of it.
DROP SCHEMA ostrel;
