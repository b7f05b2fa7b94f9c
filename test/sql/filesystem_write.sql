-- Writing to filesystem locations: INSERT creates or replaces an object,
-- UPDATE replaces its body, DELETE removes it. Changes are made at COMMIT
-- (temporary beside the object, fsync, rename), never on ROLLBACK, and
-- leave no temporary behind. Writing needs pg_write_server_files.
\set VERBOSITY default
\getenv abs_builddir PG_ABS_BUILDDIR
\set fsroot :abs_builddir '/fswrite'
\set store_url 'file://' :fsroot '/store'
\! cd "$PG_ABS_BUILDDIR" && rm -rf fswrite fswrite-outside && mkdir -p fswrite fswrite-outside

CREATE EXTENSION ostrel;
SET ostrel.allowed_local_fs_paths = :'fsroot';
SELECT ostrel.create_storage_location_with_foreign_table('store', :'store_url', '{"storage_access": "filesystem"}');
-- Without a row identifier the server refuses to modify the table.
INSERT INTO store_ft (key, body) VALUES ('a', 'a');
ALTER FOREIGN TABLE store_ft OPTIONS (ADD rowid_column 'key');

-- The first write makes the location's directory and the key's directories.
INSERT INTO store_ft (key, body) VALUES ('a.txt', 'alpha'), ('dir/sub/b.bin', '\x00ff00'), ('dir/c', '');
SELECT key, size, body FROM store_ft ORDER BY key COLLATE "C";
\! cd "$PG_ABS_BUILDDIR/fswrite" && find . | sort

-- INSERT of an existing key replaces it; size and last_modified follow from
-- the stored file and are ignored when given.
INSERT INTO store_ft VALUES ('a.txt', 1, '1999-01-01', 'replaced');
UPDATE store_ft SET body = body || '!' WHERE key = 'a.txt';
DELETE FROM store_ft WHERE key LIKE 'dir/s%';
SELECT key, size, convert_from(body, 'UTF8') AS body, last_modified > '2020-01-01' AS recent
  FROM store_ft ORDER BY key COLLATE "C";

-- Nothing changes before COMMIT, not even for the writing transaction.
BEGIN;
INSERT INTO store_ft (key, body) VALUES ('pending', 'p');
DELETE FROM store_ft WHERE key = 'a.txt';
SELECT key FROM store_ft ORDER BY key COLLATE "C";
COMMIT;
SELECT key FROM store_ft ORDER BY key COLLATE "C";
-- ROLLBACK changes nothing.
BEGIN;
INSERT INTO store_ft (key, body) VALUES ('rolled/back', 'r'), ('pending', 'changed');
DELETE FROM store_ft WHERE key = 'dir/c';
ROLLBACK;
SELECT key, convert_from(body, 'UTF8') AS body FROM store_ft ORDER BY key COLLATE "C";
-- A subtransaction rolled back takes its changes with it; the others stay.
BEGIN;
INSERT INTO store_ft (key, body) VALUES ('kept', 'k');
SAVEPOINT s;
INSERT INTO store_ft (key, body) VALUES ('dropped', 'd');
DELETE FROM store_ft WHERE key = 'pending';
ROLLBACK TO SAVEPOINT s;
SAVEPOINT t;
INSERT INTO store_ft (key, body) VALUES ('nested', 'n');
RELEASE SAVEPOINT t;
COMMIT;
SELECT key FROM store_ft ORDER BY key COLLATE "C";
-- Within one transaction the last change of a key wins.
BEGIN;
INSERT INTO store_ft (key, body) VALUES ('same', 'one');
INSERT INTO store_ft (key, body) VALUES ('same', 'two');
DELETE FROM store_ft WHERE key = 'kept';
INSERT INTO store_ft (key, body) VALUES ('kept', 'again');
COMMIT;
SELECT key, convert_from(body, 'UTF8') AS body FROM store_ft WHERE key IN ('same', 'kept') ORDER BY 1;
-- A statement that fails part-way changes nothing.
INSERT INTO store_ft (key, body) VALUES ('first', 'f'), ('../escape', 'e');
SELECT count(*) FROM store_ft WHERE key = 'first';
-- PREPARE TRANSACTION cannot carry file changes.
BEGIN;
INSERT INTO store_ft (key, body) VALUES ('prepared', 'p');
PREPARE TRANSACTION 'fs';
SELECT count(*) FROM store_ft WHERE key = 'prepared';
-- No temporary is left by any of the above (a directory made for a change
-- rolled back stays, empty: directories are not objects).
\! cd "$PG_ABS_BUILDDIR/fswrite" && find . | sort

-- Keys: each shape and what INSERT does with it.
CREATE FUNCTION pg_temp.try_insert(k text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  d text;
BEGIN
  INSERT INTO store_ft (key, body) VALUES (k, 'x');
  RETURN 'ok';
EXCEPTION WHEN OTHERS THEN
  GET STACKED DIAGNOSTICS d = PG_EXCEPTION_DETAIL;
  RETURN SQLSTATE || ' ' || SQLERRM || coalesce(' (' || nullif(d, '') || ')', '');
END $$;
SELECT coalesce(left(k, 20), '<NULL>') AS key, pg_temp.try_insert(k) AS result
  FROM unnest(ARRAY['plain', 'deep/er/key', 'with space', 'ünïcode', '.hidden', NULL, '', '/absolute',
                    'a//b', 'trailing/', '..', '../up', 'a/../b', './a', '.ostrel-tmp-1', 'x/.ostrel-tmp-2/y',
                    repeat('n', 256), 'kept/under-a-file']) AS k;
-- A root that others may write to is refused before anything is written.
\! chmod 777 "$PG_ABS_BUILDDIR/fswrite"
SELECT replace(pg_temp.try_insert('while-open'), :'fsroot', '$ROOT') AS result;
\! chmod 755 "$PG_ABS_BUILDDIR/fswrite" && test ! -e "$PG_ABS_BUILDDIR/fswrite/store/while-open" && echo "nothing written"
-- Other refusals: NULL body, UPDATE of anything but body.
INSERT INTO store_ft (key) VALUES ('no-body');
UPDATE store_ft SET key = 'renamed' WHERE key = 'plain';
UPDATE store_ft SET size = 1 WHERE key = 'plain';
UPDATE store_ft SET body = NULL WHERE key = 'plain';

-- Statements that would report rows done while dropping what they ask, each
-- refused before anything is written: ON CONFLICT (the insert step would
-- replace the object; with a conflict target the server refuses first, a
-- foreign table having no unique index), and an UPDATE that gives an object
-- a new key (the key is the row identifier; to rename, INSERT under the new
-- key and DELETE the old one). Assigning the key it has changes nothing.
CREATE FUNCTION pg_temp.try_sql(statement text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  d text;
BEGIN
  EXECUTE statement;
  RETURN 'ok';
EXCEPTION WHEN OTHERS THEN
  GET STACKED DIAGNOSTICS d = PG_EXCEPTION_DETAIL;
  RETURN SQLSTATE || ' ' || SQLERRM || coalesce(' (' || nullif(d, '') || ')', '');
END $$;
CREATE VIEW store_view AS SELECT key, body FROM store_ft;
-- (The server's own refusal is shown by its SQLSTATE alone.)
SELECT s AS statement, regexp_replace(pg_temp.try_sql(s), '^42P10 .*$', '42P10') AS result
  FROM unnest(ARRAY[
    $$INSERT INTO store_ft (key, body) VALUES ('plain', 'over') ON CONFLICT DO NOTHING$$,
    $$INSERT INTO store_view VALUES ('plain', 'over') ON CONFLICT DO NOTHING$$,
    $$INSERT INTO store_ft (key, body) VALUES ('plain', 'over') ON CONFLICT (key) DO UPDATE SET body = 'u'$$,
    $$UPDATE store_ft SET key = 'renamed', body = 'new' WHERE key = 'plain'$$,
    $$UPDATE store_view SET key = upper(key) WHERE key = 'plain'$$]) AS s;
SELECT key, convert_from(body, 'UTF8') AS body FROM store_ft WHERE key IN ('plain', 'PLAIN', 'renamed');
UPDATE store_ft SET key = key, body = 'same key' WHERE key = 'plain';
SELECT key, convert_from(body, 'UTF8') AS body FROM store_ft WHERE key IN ('plain', 'PLAIN', 'renamed');
DROP VIEW store_view;
-- A BEFORE UPDATE trigger's change to the body is written, also when the
-- statement assigns nothing but the key's own value; its change to a column
-- that follows from the stored file is refused like an assignment, never
-- dropped while the row is counted.
CREATE FUNCTION pg_temp.store_stamp() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.key = 'plain' THEN
    NEW.body := convert_to('stamped by trigger', 'UTF8');
  ELSE
    NEW.size := 0;
  END IF;
  RETURN NEW;
END $$;
CREATE TRIGGER store_stamp BEFORE UPDATE ON store_ft FOR EACH ROW EXECUTE FUNCTION pg_temp.store_stamp();
INSERT INTO store_ft (key, body) VALUES ('sized', 'unchanged');
SELECT s AS statement, pg_temp.try_sql(s) AS result
  FROM unnest(ARRAY[
    $$UPDATE store_ft SET key = key WHERE key = 'plain'$$,
    $$UPDATE store_ft SET body = 'changed' WHERE key = 'sized'$$]) AS s;
SELECT key, convert_from(body, 'UTF8') AS body FROM store_ft WHERE key IN ('plain', 'sized') ORDER BY key COLLATE "C";
DELETE FROM store_ft WHERE key = 'sized';
DROP TRIGGER store_stamp ON store_ft;
UPDATE store_ft SET body = 'same key' WHERE key = 'plain';

-- Column types: key text or varchar, body bytea, text or varchar, size
-- bigint or numeric, last_modified timestamptz (those a scan can fill). A
-- varchar key reads and writes like text.
CREATE FOREIGN TABLE store_vc (key varchar(20), size bigint, last_modified timestamptz, body varchar)
  SERVER store OPTIONS (rowid_column 'key');
INSERT INTO store_vc (key, body) VALUES ('vc/one', 'first'), ('vc/two', 'second');
UPDATE store_vc SET body = body || '!' WHERE key = 'vc/one';
\echo updated :ROW_COUNT
DELETE FROM store_vc WHERE key = 'vc/two';
\echo deleted :ROW_COUNT
SELECT key, body FROM store_vc WHERE key ^@ 'vc/';
DROP FOREIGN TABLE store_vc;
-- Any other type of a column the wrapper uses is refused while the
-- statement is planned, instead of reading as NULL (INSERT) or leaving every
-- row unchanged while counting it (UPDATE, DELETE). char(n) pads its value,
-- name truncates it, and a scan cannot apply a domain's checks.
CREATE DOMAIN store_text AS text;
CREATE FUNCTION pg_temp.try_columns(columns text) RETURNS SETOF text LANGUAGE plpgsql AS $$
BEGIN
  EXECUTE format('CREATE FOREIGN TABLE store_typed (%s) SERVER store OPTIONS (rowid_column ''key'')', columns);
  RETURN NEXT 'INSERT: ' || pg_temp.try_sql($i$INSERT INTO store_typed (key, body) VALUES ('typed', 't')$i$);
  RETURN NEXT 'UPDATE: ' || pg_temp.try_sql($u$UPDATE store_typed SET body = 'u' WHERE key = 'plain'$u$);
  RETURN NEXT 'DELETE: ' || pg_temp.try_sql($d$DELETE FROM store_typed WHERE key = 'plain'$d$);
  DROP FOREIGN TABLE store_typed;
END $$;
SELECT c AS columns, pg_temp.try_columns(c) AS result
  FROM unnest(ARRAY['key character(10), body bytea', 'key name, body bytea', 'key store_text, body bytea',
                    'key text, body character(10)', 'key text, size integer, body bytea',
                    'key text, last_modified timestamp, body bytea']) AS c;
SELECT key, convert_from(body, 'UTF8') AS body FROM store_ft WHERE key IN ('plain', 'typed');
-- Links inside the tree are never written through.
\! cd "$PG_ABS_BUILDDIR/fswrite/store" && ln -s ../../fswrite-outside out && printf keep > ../../fswrite-outside/target && ln -s ../../fswrite-outside/target file-link
INSERT INTO store_ft (key, body) VALUES ('out/new', 'x');
-- Replacing a link replaces the link, not its target.
INSERT INTO store_ft (key, body) VALUES ('file-link', 'instead');
\! cd "$PG_ABS_BUILDDIR" && find fswrite-outside -type f | sort && cat fswrite-outside/target && echo && test ! -L fswrite/store/file-link && echo "file-link is a file now"
-- A table whose path leads through a link is refused before anything is written.
CREATE FOREIGN TABLE store_out (key text, size bigint, last_modified timestamptz, body bytea)
  SERVER store OPTIONS (path '/out/deeper', rowid_column 'key');
INSERT INTO store_out (key, body) VALUES ('x', 'x');
\! cd "$PG_ABS_BUILDDIR" && find fswrite-outside | sort

-- A file whose path is too long to be a key (made by another program) is
-- left out with one warning per scan, so that a statement over every row
-- still works on the others instead of failing on that row's key.
\! cd "$PG_ABS_BUILDDIR/fswrite/store" && bash -c 'n=$(printf "%0250d" 0) && mkdir long && cd long && for i in $(seq 17); do mkdir $n && cd $n || exit 1; done && printf x > f && printf y > ../y'
SELECT length(key) AS key_length FROM store_ft WHERE key LIKE 'long/%';
UPDATE store_ft SET body = 'u' WHERE key LIKE 'long/%';
\echo updated :ROW_COUNT
DELETE FROM store_ft WHERE key LIKE 'long/%';
\echo deleted :ROW_COUNT
\! find "$PG_ABS_BUILDDIR/fswrite/store/long" -type f | wc -l && rm -rf "$PG_ABS_BUILDDIR/fswrite/store/long"

-- Privileges: writing needs pg_write_server_files, reading pg_read_server_files;
-- DELETE and UPDATE read the rows they change, so they need both.
CREATE ROLE regress_fs_writer IN ROLE pg_write_server_files;
CREATE ROLE regress_fs_reader IN ROLE pg_read_server_files;
CREATE ROLE regress_fs_both IN ROLE pg_read_server_files, pg_write_server_files;
GRANT SELECT, INSERT, UPDATE, DELETE ON store_ft TO regress_fs_writer, regress_fs_reader, regress_fs_both;
SET ROLE regress_fs_reader;
INSERT INTO store_ft (key, body) VALUES ('by-reader', 'r');
SET ROLE regress_fs_writer;
INSERT INTO store_ft (key, body) VALUES ('by-writer', 'w');
DELETE FROM store_ft WHERE key = 'by-writer';
SET ROLE regress_fs_both;
DELETE FROM store_ft WHERE key = 'by-writer';
SELECT key FROM store_ft WHERE key LIKE 'by-%';
RESET ROLE;

DROP FOREIGN TABLE store_out;
DROP OWNED BY regress_fs_writer, regress_fs_reader, regress_fs_both;
DROP ROLE regress_fs_writer, regress_fs_reader, regress_fs_both;
DROP EXTENSION ostrel CASCADE;
DROP DOMAIN store_text;
