-- What a wrapper instance is built from: the foreign server's name, TYPE,
-- VERSION and options (values whole), never a user mapping's options; a new
-- instance for every planning of a scan or a modification.
CREATE EXTENSION ostrel_test;
SET ostrel_test.report_servers = on;

CREATE SERVER inst_bare FOREIGN DATA WRAPPER recording_fdw;
CREATE SERVER inst_full TYPE 's3' VERSION '2' FOREIGN DATA WRAPPER recording_fdw
  OPTIONS (url 's3://b?x=1', "Mixed Case" 'a=b=c', empty '');
CREATE USER MAPPING FOR PUBLIC SERVER inst_full
  OPTIONS (access_key 'AK', secret_key 'never shown');
CREATE FOREIGN TABLE inst_bare_t (id integer) SERVER inst_bare OPTIONS (rowid_column 'id');
CREATE FOREIGN TABLE inst_full_t (id integer) SERVER inst_full OPTIONS (rowid_column 'id');

-- Each statement plans anew and so builds its own instance.
SELECT count(*) FROM inst_bare_t;
SELECT count(*) FROM inst_full_t;
SELECT count(*) FROM inst_full_t;
INSERT INTO inst_full_t VALUES (1);
-- A self-join plans the table twice: two instances.
SELECT count(*) FROM inst_full_t a, inst_full_t b;

-- The record is read anew once the server changes: the next instance sees
-- the new version, options and name.
ALTER SERVER inst_full VERSION '3' OPTIONS (SET url 's3://c', DROP empty);
SELECT count(*) FROM inst_full_t;
ALTER SERVER inst_full RENAME TO inst_renamed;
INSERT INTO inst_full_t VALUES (2);
ALTER SERVER inst_renamed RENAME TO inst_full;

RESET ostrel_test.report_servers;
DROP SERVER inst_bare, inst_full CASCADE;
DROP EXTENSION ostrel_test;
