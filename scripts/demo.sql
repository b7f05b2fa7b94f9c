-- A short tour of ostrel.
CREATE EXTENSION ostrel;
SHOW ostrel.allowed_local_fs_paths;
SELECT * FROM ostrel.storage_fdw_meta();
