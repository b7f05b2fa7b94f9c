-- The default storage location.
\set SHOW_CONTEXT never
CREATE EXTENSION ostrel;
-- Work as a role of known name: mappings FOR CURRENT_USER show in the output.
CREATE ROLE regress_ostrel_admin SUPERUSER;
SET ROLE regress_ostrel_admin;

SELECT ostrel.create_storage_location('docs', 's3://bucket/docs');
SELECT ostrel.set_default_storage_location('docs');
SELECT * FROM ostrel.get_default_storage_location();

-- An unknown name is refused and the default stays.
SELECT ostrel.set_default_storage_location('nowhere');
\echo :SQLSTATE
SELECT ostrel.set_default_storage_location(NULL);
SELECT * FROM ostrel.get_default_storage_location();

-- Any foreign server is accepted, though only ostrel_fdw servers are listed.
CREATE FOREIGN DATA WRAPPER regress_other_fdw;
CREATE SERVER other_srv FOREIGN DATA WRAPPER regress_other_fdw OPTIONS (url 's3://elsewhere');
SELECT ostrel.set_default_storage_location('other_srv');
SELECT * FROM ostrel.get_default_storage_location();
SELECT name FROM ostrel.list_storage_locations();

-- Deleting the default location does not clear the default.
SELECT ostrel.set_default_storage_location('docs');
SELECT ostrel.delete_storage_location('docs');
SELECT * FROM ostrel.get_default_storage_location();

-- Without its configuration row the default reads as no row at all;
-- setting a default stores the row again.
DELETE FROM ostrel.config;
SELECT count(*) FROM ostrel.get_default_storage_location();
SELECT ostrel.set_default_storage_location('other_srv');
SELECT * FROM ostrel.config;
SELECT * FROM ostrel.get_default_storage_location();

-- An inserted row replaces the default of the row that is there (as a
-- restored dump does); the table still holds one row at most.
INSERT INTO ostrel.config (id, default_storage_location) VALUES (1, 'restored');
SELECT * FROM ostrel.config;
INSERT INTO ostrel.config (id, default_storage_location) VALUES (2, 'second');
\echo :SQLSTATE

DROP SERVER other_srv;
DROP FOREIGN DATA WRAPPER regress_other_fdw;
RESET ROLE;
DROP EXTENSION ostrel CASCADE;
DROP ROLE regress_ostrel_admin;
-- The extension's schema was created for it but is not part of it.
DROP SCHEMA ostrel;
