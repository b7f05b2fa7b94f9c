-- Object-store writes follow their transaction: uploads stay invisible until
-- the commit completes them, a rollback (of the transaction or to a
-- savepoint) aborts them, a key's last change in the transaction wins, and
-- no unfinished upload is left behind.
\set VERBOSITY terse
\getenv endpoint S3_ENDPOINT
\getenv key_id AWS_ACCESS_KEY_ID
\getenv secret AWS_SECRET_ACCESS_KEY
\getenv bucket S3_BUCKET
\set url 's3://' :bucket '/xact'
CREATE EXTENSION ostrel;
SET ostrel.allowed_s3_endpoints = :'endpoint';
SELECT ostrel.create_storage_location_with_foreign_table('xact', :'url',
         json_build_object('storage_access', 's3', 'endpoint', :'endpoint', 'region', 'default'),
         json_build_object('access_key_id', :'key_id', 'secret_access_key', :'secret'));
ALTER FOREIGN TABLE xact_ft OPTIONS (ADD rowid_column 'key');
CREATE VIEW objects AS SELECT key, convert_from(body, 'UTF8') AS body FROM xact_ft ORDER BY key COLLATE "C";
-- "\! uploads" lines count the bucket's unfinished uploads, as the store
-- lists them.

-- Rolled back: nothing appears, no upload stays.
BEGIN;
INSERT INTO xact_ft VALUES ('r1', NULL, NULL, 'one'), ('r2', NULL, NULL, 'two');
\! "$OSTREL_S3_PROBE" fetch GET "$S3_ENDPOINT" path "$S3_BUCKET" "" uploads= | grep -o "<UploadId>" | wc -l
ROLLBACK;
SELECT * FROM objects;
\! "$OSTREL_S3_PROBE" fetch GET "$S3_ENDPOINT" path "$S3_BUCKET" "" uploads= | grep -o "<UploadId>" | wc -l

-- A savepoint rolled back drops its own writes only.
BEGIN;
INSERT INTO xact_ft (key, body) VALUES ('kept', 'before');
SAVEPOINT s;
INSERT INTO xact_ft (key, body) VALUES ('dropped', 'inside');
DELETE FROM xact_ft WHERE key = 'nothing';
ROLLBACK TO SAVEPOINT s;
SAVEPOINT t;
INSERT INTO xact_ft (key, body) VALUES ('released', 'inside');
RELEASE SAVEPOINT t;
COMMIT;
SELECT * FROM objects;
\! "$OSTREL_S3_PROBE" fetch GET "$S3_ENDPOINT" path "$S3_BUCKET" "" uploads= | grep -o "<UploadId>" | wc -l

-- Every upload of a transaction rolled back with its savepoint: the next
-- transaction starts afresh (its own log of uploads).
BEGIN;
SAVEPOINT s;
INSERT INTO xact_ft (key, body) VALUES ('undone', 'x');
ROLLBACK TO SAVEPOINT s;
COMMIT;
SELECT count(*) AS upload_logs FROM pg_ls_dir('pg_ostrel/intents-s3-uploads', true, false);
INSERT INTO xact_ft (key, body) VALUES ('after-undone', 'y');
SELECT * FROM objects WHERE key LIKE '%undone';
DELETE FROM xact_ft WHERE key = 'after-undone';

-- The last change of a key wins: written twice, written then removed,
-- removed then written.
BEGIN;
INSERT INTO xact_ft (key, body) VALUES ('twice', 'first');
INSERT INTO xact_ft (key, body) VALUES ('twice', 'second');
INSERT INTO xact_ft (key, body) VALUES ('gone', 'short-lived');
DELETE FROM xact_ft WHERE key = 'kept';
INSERT INTO xact_ft (key, body) VALUES ('kept', 'again');
COMMIT;
BEGIN;
-- Not visible yet, so DELETE does not find it: removed by key instead.
DELETE FROM xact_ft WHERE key = 'gone';
INSERT INTO xact_ft (key, body) VALUES ('gone', 'short-lived');
COMMIT;
SELECT * FROM objects;
\! "$OSTREL_S3_PROBE" fetch GET "$S3_ENDPOINT" path "$S3_BUCKET" "" uploads= | grep -o "<UploadId>" | wc -l

-- What this transaction wrote cannot be updated or deleted before its
-- commit; what it removed is no longer there for its UPDATE and DELETE (a
-- plain SELECT shows the store as committed).
BEGIN;
INSERT INTO xact_ft (key, body) VALUES ('fresh', 'new');
UPDATE xact_ft SET body = 'changed' WHERE key = 'fresh';
ROLLBACK;
BEGIN;
DELETE FROM xact_ft WHERE key = 'released';
SELECT count(*) FROM xact_ft WHERE key = 'released';
UPDATE xact_ft SET body = 'changed' WHERE key = 'released';
COMMIT;
-- A statement that fails part-way leaves none of its writes.
INSERT INTO xact_ft (key, body) VALUES ('ok-1', 'x'), ('bad//key', 'y');
SELECT * FROM objects;
\! "$OSTREL_S3_PROBE" fetch GET "$S3_ENDPOINT" path "$S3_BUCKET" "" uploads= | grep -o "<UploadId>" | wc -l

-- A statement's bodies go out in batches, the rest when it ends: a key's
-- last write wins within and across batches (b1 to b10 are written twice),
-- and a statement that fails after a batch went out leaves none of its
-- uploads.
INSERT INTO xact_ft (key, body) SELECT 'b' || (i % 60), ('v' || i)::bytea FROM generate_series(1, 70) i;
SELECT count(*) FROM objects WHERE key LIKE 'b%';
SELECT * FROM objects WHERE key IN ('b0', 'b1', 'b10', 'b11');
INSERT INTO xact_ft (key, body)
  SELECT CASE WHEN i = 41 THEN 'bad//key' ELSE 'c' || i END, 'x' FROM generate_series(1, 45) i;
SELECT count(*) FROM objects WHERE key LIKE 'c%';
\! "$OSTREL_S3_PROBE" fetch GET "$S3_ENDPOINT" path "$S3_BUCKET" "" uploads= | grep -o "<UploadId>" | wc -l
DELETE FROM xact_ft WHERE key LIKE 'b%';

-- Writes and reads over one session keep working after all of this.
UPDATE xact_ft SET body = upper(convert_from(body, 'UTF8'))::bytea;
SELECT * FROM objects;
DELETE FROM xact_ft;
SELECT count(*) FROM xact_ft;
DROP EXTENSION ostrel CASCADE;
