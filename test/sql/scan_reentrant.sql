-- One plan run again while it is still running: a function that runs its
-- cached loop query again from inside that loop, or two cursors of one
-- cached plan read in turns. Each run has its own scan, so no run ends early
-- or sees another run's rows; an error in one run leaves the plan usable.
\set VERBOSITY default
\set SHOW_CONTEXT never
\getenv abs_builddir PG_ABS_BUILDDIR
\set fsroot :abs_builddir '/fsroot-reentrant'
\set tree_url 'file://' :fsroot '/tree'
-- Three files a, b and d/c, and ten more below pad/: more rows than a
-- PL/pgSQL loop fetches at once.
\! cd "$PG_ABS_BUILDDIR" && rm -rf fsroot-reentrant && mkdir -p fsroot-reentrant/tree/d fsroot-reentrant/tree/pad && cd fsroot-reentrant/tree && printf 1 > a && printf 22 > b && printf 333 > d/c && for i in 0 1 2 3 4 5 6 7 8 9; do printf 4444 > pad/$i; done

CREATE EXTENSION ostrel;
CREATE EXTENSION ostrel_test;
SET ostrel.allowed_local_fs_paths = :'fsroot';
SELECT ostrel.create_storage_location_with_foreign_table('tree', :'tree_url', '{"storage_access": "filesystem"}');

-- Every level walks all 13 files: a level with n levels below it counts
-- 13 + 13 * (the count of the level below): 13, 182, 2379. A level that
-- ended early would count fewer.
CREATE FUNCTION pg_temp.walk(n int) RETURNS bigint LANGUAGE plpgsql AS $$
DECLARE
    r record;
    seen bigint := 0;
BEGIN
    FOR r IN SELECT key FROM tree_ft LOOP
        seen := seen + 1;
        IF n > 0 THEN
            seen := seen + pg_temp.walk(n - 1);
        END IF;
    END LOOP;
    RETURN seen;
END
$$;
SELECT n, pg_temp.walk(n) FROM generate_series(0, 2) n;

-- The keys each level sees, fetched one at a time, with a parameter that
-- differs between the levels of one generic plan: each level keeps its own
-- condition.
SET plan_cache_mode = force_generic_plan;
CREATE FUNCTION pg_temp.keys_from(lower text, n int) RETURNS SETOF text LANGUAGE plpgsql AS $$
DECLARE
    c CURSOR (lo text) FOR SELECT key FROM tree_ft WHERE key COLLATE "C" >= lo AND key COLLATE "C" < 'p';
    k text;
BEGIN
    OPEN c(lower);
    LOOP
        FETCH c INTO k;
        EXIT WHEN NOT FOUND;
        RETURN NEXT repeat('  ', 2 - n) || k;
        IF n > 0 THEN
            RETURN QUERY SELECT * FROM pg_temp.keys_from(k || 'x', n - 1);
        END IF;
    END LOOP;
    CLOSE c;
END
$$;
SELECT * FROM pg_temp.keys_from('', 2);
RESET plan_cache_mode;

-- Two cursors of one cached plan, read in turns.
CREATE FUNCTION pg_temp.two_cursors() RETURNS SETOF text LANGUAGE plpgsql AS $$
DECLARE
    c CURSOR FOR SELECT key FROM tree_ft WHERE key COLLATE "C" < 'p';
    cur1 refcursor;
    cur2 refcursor;
    k text;
BEGIN
    OPEN c;
    cur1 := c;
    c := NULL;
    OPEN c;
    cur2 := c;
    FETCH cur1 INTO k;
    RETURN NEXT 'first: ' || k;
    LOOP
        FETCH cur2 INTO k;
        EXIT WHEN NOT FOUND;
        RETURN NEXT 'second: ' || k;
    END LOOP;
    LOOP
        FETCH cur1 INTO k;
        EXIT WHEN NOT FOUND;
        RETURN NEXT 'first: ' || k;
    END LOOP;
    CLOSE cur1;
    CLOSE cur2;
END
$$;
SELECT * FROM pg_temp.two_cursors();

-- An inner run that fails is caught by the outer level, which goes on with
-- its own walk (13 rows + 13 caught failures); one that fails at the outer
-- level ends the query, and the next call counts right again.
CREATE FUNCTION pg_temp.walk_failing(n int, fail_at int) RETURNS bigint LANGUAGE plpgsql AS $$
DECLARE
    r record;
    seen bigint := 0;
BEGIN
    FOR r IN SELECT key FROM tree_ft LOOP
        IF n = fail_at THEN
            RAISE EXCEPTION 'failing at level %', n;
        END IF;
        seen := seen + 1;
        IF n > 0 THEN
            BEGIN
                seen := seen + pg_temp.walk_failing(n - 1, fail_at);
            EXCEPTION WHEN raise_exception THEN
                seen := seen + 100;
            END;
        END IF;
    END LOOP;
    RETURN seen;
END
$$;
SELECT pg_temp.walk_failing(1, 0);
SELECT pg_temp.walk_failing(1, 1);
SELECT pg_temp.walk_failing(1, -1);
-- A nested loop inside a nested run rescans its own walk.
SET enable_hashjoin = off;
SET enable_mergejoin = off;
SET enable_material = off;
CREATE FUNCTION pg_temp.pairs(n int) RETURNS bigint LANGUAGE plpgsql AS $$
DECLARE
    r record;
    seen bigint := 0;
BEGIN
    FOR r IN SELECT a.key FROM tree_ft a JOIN tree_ft b ON b.size >= a.size LOOP
        seen := seen + 1;
        IF n > 0 THEN
            seen := seen + pg_temp.pairs(n - 1);
        END IF;
    END LOOP;
    RETURN seen;
END
$$;
SELECT pg_temp.pairs(0), pg_temp.pairs(1);
RESET enable_hashjoin;
RESET enable_mergejoin;
RESET enable_material;

-- Only a run that overlaps another gets a wrapper instance of its own, for
-- as long as it runs: runs one after the other share the plan's instance,
-- also after a run that an error ended.
CREATE SERVER reent_rec FOREIGN DATA WRAPPER recording_fdw;
CREATE FOREIGN TABLE reent_r (key text) SERVER reent_rec OPTIONS (test_rows E'(x)\n(y)');
CREATE FUNCTION pg_temp.instances(n int, fail boolean) RETURNS SETOF bigint LANGUAGE plpgsql AS $$
DECLARE
    r record;
BEGIN
    FOR r IN SELECT key FROM reent_r LOOP
        IF fail THEN
            RAISE EXCEPTION 'failing inside the scan';
        END IF;
        RETURN NEXT ostrel_test.recording_fdw_instances();
        IF n > 0 THEN
            RETURN QUERY SELECT * FROM pg_temp.instances(n - 1, false);
        END IF;
        EXIT;
    END LOOP;
END
$$;
SET client_min_messages = warning;
SELECT pg_temp.instances(0, false);
SELECT ostrel_test.recording_fdw_instances() AS base \gset
SELECT i - :base AS added FROM pg_temp.instances(2, false) i;
SELECT ostrel_test.recording_fdw_instances() - :base AS added_after;
DO $$
BEGIN
    PERFORM pg_temp.instances(0, true);
EXCEPTION WHEN raise_exception THEN
    NULL;
END
$$;
SELECT i - :base AS added FROM pg_temp.instances(0, false) i;
SELECT ostrel_test.recording_fdw_instances() - :base AS added_after;
RESET client_min_messages;

DROP SERVER reent_rec CASCADE;
SELECT ostrel.delete_storage_location('tree');
DROP EXTENSION ostrel_test;
DROP EXTENSION ostrel;
\! rm -rf "$PG_ABS_BUILDDIR/fsroot-reentrant"
