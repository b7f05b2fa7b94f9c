-- Object changes follow their transaction: what can fail is checked while
-- the statement runs, so that COMMIT cannot fail half-way; an UPDATE or
-- DELETE sees the transaction's own removals and refuses to act on objects
-- it wrote; a change that cannot be made after the commit is a warning,
-- stays listed in ostrel.pending_object_changes and is made when the root
-- is next used.
\set VERBOSITY default
\getenv abs_builddir PG_ABS_BUILDDIR
\set fsroot :abs_builddir '/fscommit'
\set store_url 'file://' :fsroot '/store'
\! cd "$PG_ABS_BUILDDIR" && rm -rf fscommit && mkdir -p fscommit

CREATE EXTENSION ostrel;
SET ostrel.allowed_local_fs_paths = :'fsroot';
SELECT ostrel.create_storage_location_with_foreign_table('store', :'store_url', '{"storage_access": "filesystem"}');
ALTER FOREIGN TABLE store_ft OPTIONS (ADD rowid_column 'key');
CREATE VIEW objects AS SELECT key, convert_from(body, 'UTF8') AS body FROM store_ft ORDER BY key COLLATE "C";

-- A key that would have to be a file and a directory at once fails its
-- statement, in either order, and the transaction writes nothing.
BEGIN;
INSERT INTO store_ft (key, body) VALUES ('first', 'one');
INSERT INTO store_ft (key, body) VALUES ('d', 'file d'), ('d/x', 'under d');
COMMIT;
INSERT INTO store_ft (key, body) VALUES ('e/x', 'under e'), ('e', 'file e');
INSERT INTO store_ft (key, body) VALUES ('f', 'file f');
BEGIN;
INSERT INTO store_ft (key, body) VALUES ('g', 'file g');
SAVEPOINT s;
INSERT INTO store_ft (key, body) VALUES ('g/x', 'under g');
ROLLBACK TO SAVEPOINT s;
-- After a savepoint is rolled back, its clash is gone with its changes.
SAVEPOINT t;
INSERT INTO store_ft (key, body) VALUES ('h', 'file h');
ROLLBACK TO SAVEPOINT t;
INSERT INTO store_ft (key, body) VALUES ('h/x', 'under h');
COMMIT;
SELECT * FROM objects;
-- A directory standing where an object must go, and a file where a
-- directory of the key must be.
\! mkdir "$PG_ABS_BUILDDIR/fscommit/store/standing"
INSERT INTO store_ft (key, body) VALUES ('standing', 'x');
INSERT INTO store_ft (key, body) VALUES ('g/below', 'x');
-- A directory that cannot be written fails the DELETE, not the COMMIT.
\! mkdir "$PG_ABS_BUILDDIR/fscommit/store/sealed" && printf s > "$PG_ABS_BUILDDIR/fscommit/store/sealed/s" && chmod 555 "$PG_ABS_BUILDDIR/fscommit/store/sealed"
DELETE FROM store_ft WHERE key = 'sealed/s';
\! chmod 755 "$PG_ABS_BUILDDIR/fscommit/store/sealed"
SELECT * FROM objects;

-- UPDATE and DELETE of objects written earlier in the transaction are
-- refused whenever the statement could reach one (they cannot be read
-- before the commit); other keys are changed as usual. Objects the
-- transaction removed are gone for its later statements.
BEGIN;
INSERT INTO store_ft (key, body) VALUES ('new', 'n');
DELETE FROM store_ft WHERE key = 'new';
ROLLBACK;
BEGIN;
INSERT INTO store_ft (key, body) VALUES ('new', 'n');
UPDATE store_ft SET body = 'x' WHERE key >= 'm';
ROLLBACK;
BEGIN;
INSERT INTO store_ft (key, body) VALUES ('new', 'n');
DELETE FROM store_ft WHERE key = 'f';
UPDATE store_ft SET body = 'moved' WHERE key LIKE 'h/%';
\echo updated :ROW_COUNT
DELETE FROM store_ft WHERE key = 'g';
\echo deleted :ROW_COUNT
UPDATE store_ft SET body = 'resurrected?' WHERE key IN ('g', 'f');
\echo updated :ROW_COUNT
DELETE FROM store_ft WHERE key = 'g';
\echo deleted :ROW_COUNT
COMMIT;
SELECT * FROM objects;

-- Nothing is pending after a commit or a rollback.
SELECT count(*) FROM ostrel.pending_object_changes;

-- A change that cannot be made after the commit (here a directory made by
-- another program under the key in the meantime) is a warning; the commit
-- stands and the other changes are made.
BEGIN;
INSERT INTO store_ft (key, body) VALUES ('late', 'l'), ('other', 'o');
\! mkdir "$PG_ABS_BUILDDIR/fscommit/store/late"
-- (Messages that name the root or a transaction id by their SQLSTATE alone.)
\set VERBOSITY sqlstate
COMMIT;
\set VERBOSITY default
SELECT root = :'fsroot' AS in_root, state, directory, key, change FROM ostrel.pending_object_changes;
-- While it is pending, scans warn and writes to the root are refused, so
-- that no later change can be overtaken by it.
\set VERBOSITY sqlstate
SELECT * FROM objects;
INSERT INTO store_ft (key, body) VALUES ('blocked', 'b');
\set VERBOSITY default
-- Once the obstacle is gone, the next use makes the change.
\! rmdir "$PG_ABS_BUILDDIR/fscommit/store/late"
SELECT * FROM objects;
SELECT count(*) FROM ostrel.pending_object_changes;
INSERT INTO store_ft (key, body) VALUES ('blocked', 'b');
SELECT count(*) FROM store_ft WHERE key = 'blocked';

-- The view needs the privileges of pg_read_server_files.
CREATE ROLE regress_fs_nobody;
SET ROLE regress_fs_nobody;
SELECT count(*) FROM ostrel.pending_object_changes;
SELECT count(*) FROM ostrel._pending_object_changes();
RESET ROLE;
DROP ROLE regress_fs_nobody;

-- No temporary or intent is left.
\! cd "$PG_ABS_BUILDDIR/fscommit" && find . | sort

DROP VIEW objects;
DROP EXTENSION ostrel CASCADE;
