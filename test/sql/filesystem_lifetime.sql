-- What filesystem scans and modifications hold open, and for how long. A run
-- that an error ends releases its descriptors in the clean-up of the failed
-- query, although a kept plan keeps the wrapper that ran it; runs of one
-- cached plan that overlap each modify through a directory of their own.
\set VERBOSITY default
\set SHOW_CONTEXT never
\getenv abs_builddir PG_ABS_BUILDDIR
\set fsroot :abs_builddir '/fsroot-lifetime'
\set files_url 'file://' :fsroot '/files'
\! cd "$PG_ABS_BUILDDIR" && rm -rf fsroot-lifetime && mkdir -p fsroot-lifetime/files/d && cd fsroot-lifetime/files && printf 1 > a && printf 22 > d/b

CREATE EXTENSION ostrel;
SET ostrel.allowed_local_fs_paths = :'fsroot';
SELECT ostrel.create_storage_location_with_foreign_table('files', :'files_url', '{"storage_access": "filesystem"}');
ALTER FOREIGN TABLE files_ft OPTIONS (ADD rowid_column 'key');

-- The backend's open descriptors (the listing's own included): the query
-- runs in the backend, so /proc/self is the backend.
CREATE FUNCTION pg_temp.open_descriptors() RETURNS bigint LANGUAGE sql
  AS $$SELECT count(*) FROM pg_ls_dir('/proc/self/fd')$$;

-- Statements whose plans are kept (prepared, without parameters), each
-- failing in the middle of its scan or modification: on the first row of
-- the scan, in the wrapper's insert, in an UPDATE's new value after both
-- the scan and the modification began.
DO $$
BEGIN
    FOR i IN 1..40 LOOP
        EXECUTE format('PREPARE fail_scan_%s AS SELECT 1 / (size - size) FROM files_ft', i);
        EXECUTE format('PREPARE fail_insert_%s AS INSERT INTO files_ft (key, body) VALUES (%L, %L)', i, '../up', 'x');
        EXECUTE format('PREPARE fail_update_%s AS UPDATE files_ft SET body = convert_to((1 / (size - size))::text, %L)',
                       i, 'UTF8');
    END LOOP;
END
$$;
CREATE FUNCTION pg_temp.run_failing(pattern text) RETURNS bigint LANGUAGE plpgsql AS $$
DECLARE
    name text;
    failed bigint := 0;
BEGIN
    FOR name IN SELECT p.name FROM pg_prepared_statements p WHERE p.name LIKE pattern ORDER BY 1 LOOP
        BEGIN
            EXECUTE 'EXECUTE ' || name;
        EXCEPTION WHEN division_by_zero OR invalid_parameter_value THEN
            failed := failed + 1;
        END;
    END LOOP;
    RETURN failed;
END
$$;
-- A first round opens what the backend opens once (catalogs, the listing).
SELECT pg_temp.run_failing('fail\_%\_1');
SELECT pg_temp.open_descriptors() AS before \gset
-- Each failure is caught in its own subtransaction ...
SELECT pg_temp.run_failing('fail\_%');
SELECT pg_temp.open_descriptors() - :before AS left_open;
-- ... or ends its transaction.
SELECT pg_temp.open_descriptors() AS before \gset
PREPARE top_scan AS SELECT 1 / (size - size) FROM files_ft;
PREPARE top_insert AS INSERT INTO files_ft (key, body) VALUES ('../up', 'x');
PREPARE top_update AS UPDATE files_ft SET body = convert_to((1 / (size - size))::text, 'UTF8');
EXECUTE top_scan;
EXECUTE top_insert;
EXECUTE top_update;
SELECT pg_temp.open_descriptors() - :before AS left_open;
-- The kept plans still run (and fail) as before, and nothing was written.
EXECUTE fail_scan_1;
SELECT key, size FROM files_ft ORDER BY key COLLATE "C";
DEALLOCATE ALL;

-- One cached INSERT plan run again from inside its own execution: the
-- function that computes the body runs the same statement. Each level
-- writes its row through its own directory, and all of them are committed;
-- an inner level that fails is rolled back alone.
SET plan_cache_mode = force_generic_plan;
CREATE FUNCTION pg_temp.put(k text, depth int, fail_inner boolean) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO files_ft (key, body) SELECT k, pg_temp.body_for(k, depth, fail_inner);
END
$$;
CREATE FUNCTION pg_temp.body_for(k text, depth int, fail_inner boolean) RETURNS bytea LANGUAGE plpgsql AS $$
DECLARE
    inner_key text := k || CASE WHEN fail_inner THEN '/..' ELSE '-inner' END;
BEGIN
    IF depth > 0 THEN
        BEGIN
            PERFORM pg_temp.put(inner_key, depth - 1, false);
        EXCEPTION WHEN invalid_parameter_value THEN
            RAISE NOTICE 'the insert of "%" failed: %', inner_key, SQLERRM;
        END;
    END IF;
    RETURN convert_to('body of ' || k, 'UTF8');
END
$$;
SELECT pg_temp.put('nested', 2, false);
SELECT pg_temp.put('survivor', 1, true);
SELECT pg_temp.put('again', 1, false);
RESET plan_cache_mode;
SELECT key, convert_from(body, 'UTF8') AS body FROM files_ft ORDER BY key COLLATE "C";

-- A key 1,100 levels deep. The walk holds few descriptors however deep it
-- goes (counted while the scan stands at the deepest file), and deleting
-- the object removes the directories it leaves empty, down to but not
-- including the table's directory.
INSERT INTO files_ft (key, body) VALUES (repeat('x/', 1100) || 'deep', 'x');
SELECT pg_temp.open_descriptors() AS before \gset
SELECT length(key) AS key_length, pg_temp.open_descriptors() - :before < 30 AS few_open
  FROM files_ft WHERE key LIKE 'x/%';
DELETE FROM files_ft WHERE key LIKE 'x/%';
\! cd "$PG_ABS_BUILDDIR/fsroot-lifetime" && find . -maxdepth 2 | sort

SELECT ostrel.delete_storage_location('files');
DROP EXTENSION ostrel;
\! rm -rf "$PG_ABS_BUILDDIR/fsroot-lifetime"
