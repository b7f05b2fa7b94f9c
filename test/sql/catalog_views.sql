-- The option views: servers of ostrel_fdw only, foreign tables of any
-- wrapper, a value being everything after the first "=".
\set SHOW_CONTEXT never
CREATE EXTENSION ostrel;
-- Work as a role of known name: mappings FOR CURRENT_USER show in the output.
CREATE ROLE regress_ostrel_admin SUPERUSER;
SET ROLE regress_ostrel_admin;

SELECT ostrel.create_storage_location('loc1', 's3://bucket/data', '{"region": "eu"}');
CREATE SERVER loc2 FOREIGN DATA WRAPPER ostrel_fdw OPTIONS (url 'a=b', note 'x=y=z');
CREATE SERVER bare FOREIGN DATA WRAPPER ostrel_fdw;
CREATE FOREIGN DATA WRAPPER regress_other_fdw;
CREATE SERVER other_srv FOREIGN DATA WRAPPER regress_other_fdw OPTIONS (url 's3://elsewhere');
CREATE FOREIGN TABLE other_ft (a int) SERVER other_srv OPTIONS (path '/p=q', depth '2');
CREATE FOREIGN TABLE plain_ft (a int) SERVER other_srv;
SELECT ostrel.create_foreign_table('files', 'loc1');

SELECT * FROM ostrel.v_server_options ORDER BY srvname, key;
SELECT * FROM ostrel.v_foreign_tables ORDER BY ft_name;
SELECT * FROM ostrel.v_foreign_table_options ORDER BY ft_name, key;

DROP FOREIGN TABLE other_ft, plain_ft;
DROP SERVER other_srv;
DROP FOREIGN DATA WRAPPER regress_other_fdw;
RESET ROLE;
DROP EXTENSION ostrel CASCADE;
DROP ROLE regress_ostrel_admin;
-- The extension's schema was created for it but is not part of it.
DROP SCHEMA ostrel;
