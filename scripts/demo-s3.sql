-- An object-store location on the local S3 server (scripts/demo.sh runs
-- this part when the server could be started): the same table as for files,
-- over a bucket, with the endpoint allowed by the superuser and the keys in
-- the user mapping.
SET ostrel.allowed_s3_endpoints = :'endpoint';
SELECT ostrel.create_storage_location_with_foreign_table('objects', 's3://' || :'bucket' || '/demo',
         json_build_object('storage_access', 's3', 'endpoint', :'endpoint', 'region', :'region'),
         json_build_object('access_key_id', :'key_id', 'secret_access_key', :'secret'));
ALTER FOREIGN TABLE objects_ft OPTIONS (ADD rowid_column 'key');
-- Written at commit, as multipart uploads completed after the commit record.
INSERT INTO objects_ft (key, body)
  VALUES ('photos/2024/a.jpg', 'jpeg bytes'), ('photos/2025/b.jpg', 'more bytes'), ('index.html', '<html>');
SELECT key, size, convert_from(body, 'UTF8') AS body FROM objects_ft ORDER BY key COLLATE "C";
-- The key range goes into the listing request: one request, two objects listed.
EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF, BUFFERS OFF)
  SELECT key FROM objects_ft WHERE key LIKE 'photos/%';
BEGIN;
DELETE FROM objects_ft WHERE key = 'index.html';
ROLLBACK;
SELECT key FROM objects_ft WHERE key = 'index.html';
DELETE FROM objects_ft;
