-- A short tour of ostrel.
CREATE EXTENSION ostrel;
SHOW ostrel.allowed_local_fs_paths;
SELECT * FROM ostrel.storage_fdw_meta();

-- Storage locations are foreign servers of ostrel_fdw; credentials go into
-- the caller's user mapping.
SELECT ostrel.create_storage_location('docs', 's3://bucket/docs',
                                      '{"region": "eu", "Endpoint": "https://s3.example"}',
                                      '{"profile": "reader"}');
SELECT ostrel.create_storage_location_with_foreign_table('logs', 'file:///var/log/app');
SELECT * FROM ostrel.list_storage_locations();
SELECT ostrel.set_default_storage_location('docs');
SELECT * FROM ostrel.get_default_storage_location();

-- A foreign table with the object-listing columns.
SELECT ostrel.create_foreign_table('docs_files', 'docs');
SELECT * FROM ostrel.v_foreign_table_options;

-- Queries return no rows: the wrapper does no storage access. EXPLAIN shows
-- what the adapter hands the wrapper.
SELECT key, size FROM docs_files WHERE key = 'a' ORDER BY size LIMIT 10;
EXPLAIN (COSTS OFF)
  SELECT key, size FROM docs_files
   WHERE key = 'a' AND size > 10 AND key IN ('b', 'c') ORDER BY size DESC LIMIT 10 OFFSET 5;

-- Inserts need a rowid_column and are accepted and kept nowhere.
ALTER FOREIGN TABLE docs_files OPTIONS (ADD rowid_column 'key');
INSERT INTO docs_files (key, size) VALUES ('x', 1), ('y', 2);
SELECT count(*) FROM docs_files;

-- Updating a location replaces it (and drops its foreign tables).
SELECT ostrel.update_storage_location('docs', 's3://bucket/docs-v2', '{"region": "us"}');
SELECT name, url, options FROM ostrel.get_storage_location('docs');
SELECT ostrel.delete_storage_location('logs');
SELECT name FROM ostrel.list_storage_locations();

-- A filesystem location (opt-in): its table lists, reads and writes the
-- files below a directory under ostrel.allowed_local_fs_paths.
SET ostrel.allowed_local_fs_paths = :'fsroot';
SELECT ostrel.create_storage_location_with_foreign_table('files', 'file://' || :'fsroot' || '/files',
                                                         '{"storage_access": "filesystem"}');
ALTER FOREIGN TABLE files_ft OPTIONS (ADD rowid_column 'key');
INSERT INTO files_ft (key, body)
  VALUES ('notes/today.txt', convert_to('hello', 'UTF8')), ('notes/old.txt', 'bye'), ('readme', 'r');
SELECT key, size, convert_from(body, 'UTF8') AS body FROM files_ft ORDER BY key COLLATE "C";
EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF, BUFFERS OFF)
  SELECT key FROM files_ft WHERE key LIKE 'notes/%';
BEGIN;
DELETE FROM files_ft WHERE key = 'notes/old.txt';
ROLLBACK;
SELECT key FROM files_ft WHERE key = 'notes/old.txt';
