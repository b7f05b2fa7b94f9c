-- IMPORT FOREIGN SCHEMA: the record a wrapper receives (server, schemas,
-- LIMIT TO / EXCEPT lists in order, options), the commands it returns, and
-- the storage wrapper, which imports nothing.
CREATE EXTENSION ostrel;
CREATE EXTENSION ostrel_test;
CREATE SCHEMA import_into;

-- The storage wrapper: the import succeeds and creates nothing.
CREATE SERVER import_storage FOREIGN DATA WRAPPER ostrel_fdw OPTIONS (url 's3://b');
IMPORT FOREIGN SCHEMA remote_s FROM SERVER import_storage INTO import_into;
IMPORT FOREIGN SCHEMA remote_s LIMIT TO (a, b) FROM SERVER import_storage INTO import_into
  OPTIONS (x 'y');
SELECT count(*) FROM pg_class WHERE relnamespace = 'import_into'::regnamespace;

-- The record, as the recording wrapper receives it.
CREATE SERVER import_rec FOREIGN DATA WRAPPER recording_fdw;
SET client_min_messages = debug2;
IMPORT FOREIGN SCHEMA remote_s FROM SERVER import_rec INTO import_into;
RESET client_min_messages;
IMPORT FOREIGN SCHEMA "Remote ""S""" LIMIT TO (b, a, other_schema.c, "Mixed Case")
  FROM SERVER import_rec INTO import_into;
IMPORT FOREIGN SCHEMA remote_s EXCEPT (c) FROM SERVER import_rec INTO import_into
  OPTIONS (x 'y', z 'w', url 's3://b?x=1=2', x 'last wins');
SELECT count(*) FROM pg_class WHERE relnamespace = 'import_into'::regnamespace;

-- Commands the wrapper returns run in order, on the statement's server and
-- in its local schema, filtered by the server against LIMIT TO / EXCEPT.
IMPORT FOREIGN SCHEMA remote_s FROM SERVER import_rec INTO import_into
  OPTIONS (create_tables 't1,t2');
IMPORT FOREIGN SCHEMA remote_s EXCEPT (t4) FROM SERVER import_rec INTO import_into
  OPTIONS (create_tables 't3,t4,t5');
SELECT c.relname, s.srvname
  FROM pg_class c JOIN pg_foreign_table f ON f.ftrelid = c.oid
  JOIN pg_foreign_server s ON s.oid = f.ftserver
 WHERE c.relnamespace = 'import_into'::regnamespace ORDER BY c.oid;
-- A command that fails (the table exists) fails the import.
SELECT ostrel_test.show_error($$IMPORT FOREIGN SCHEMA remote_s FROM SERVER import_rec
  INTO import_into OPTIONS (create_tables 't6,t1')$$);
SELECT count(*) FROM pg_class WHERE relname = 't6';

-- The server's own errors around the callback reach the client unchanged.
SELECT ostrel_test.show_error($$IMPORT FOREIGN SCHEMA remote_s FROM SERVER no_such_server
  INTO import_into$$);
SELECT ostrel_test.show_error($$IMPORT FOREIGN SCHEMA remote_s FROM SERVER import_rec
  INTO no_such_schema$$);

DROP SCHEMA import_into CASCADE;
DROP SERVER import_rec;
DROP SERVER import_storage;
DROP EXTENSION ostrel_test;
DROP EXTENSION ostrel;
