-- Filesystem locations (server option storage_access 'filesystem'): who may
-- read them, which directories they may reach, what a scan shows, and how
-- the query's conditions, ordering and limit shrink the walk.
\set VERBOSITY default
\getenv abs_builddir PG_ABS_BUILDDIR
\set fsroot :abs_builddir '/fsroot'
\set docs_url 'file://' :fsroot '/docs'
-- The tree: files at several depths, an empty directory, a stray temporary
-- of an interrupted write, links out of the tree, a pipe, and a file the
-- server may not read.
\! cd "$PG_ABS_BUILDDIR" && { chmod -R u+rwx fsroot 2>/dev/null; rm -rf fsroot fsroot-sibling outside; } && mkdir -p fsroot/docs/a/c fsroot/docs/b fsroot/docs/empty fsroot-sibling outside
\! cd "$PG_ABS_BUILDDIR/fsroot/docs" && printf alpha > a.txt && printf dash > a- && printf ab > a/b && printf acd > a/c/d && printf zero > a0 && printf bx > b/x && printf upper > B && printf partial > .ostrel-tmp-1-1-0 && printf secret > ../../outside/secret && ln -s ../../outside link && ln -s ../../outside/secret secret-link && mkfifo pipe && printf hidden > noread && chmod 000 noread

CREATE EXTENSION ostrel;
SET ostrel.allowed_local_fs_paths = :'fsroot';
SELECT ostrel.create_storage_location_with_foreign_table('docs', :'docs_url', '{"storage_access": "filesystem"}');
SELECT ostrel.create_storage_location_with_foreign_table('plain', :'docs_url');

-- Every regular file below the directory is a row; directories, links, the
-- pipe and the temporary are not.
SELECT key, size, last_modified > '2020-01-01' AS recent FROM docs_ft ORDER BY key COLLATE "C";
-- A name that is not valid in the server encoding cannot be a key: such a
-- file is left out with a warning, and EXPLAIN ANALYZE counts it.
\! cd "$PG_ABS_BUILDDIR/fsroot/docs" && printf x > "$(printf 'bad\377')"
EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF, BUFFERS OFF) SELECT key FROM docs_ft;
\! cd "$PG_ABS_BUILDDIR/fsroot/docs" && rm "$(printf 'bad\377')"
-- The body is read only when the query needs it: only the unreadable file's
-- body fails.
SELECT key, body FROM docs_ft WHERE key COLLATE "C" < 'a/c' ORDER BY key COLLATE "C";
SELECT body FROM docs_ft WHERE key = 'noread';
SELECT convert_from(body, 'UTF8') AS body FROM docs_ft WHERE key IN ('a/c/d', 'b/x') ORDER BY 1;
SELECT sum(length(body)) FROM docs_ft WHERE key <> 'noread';
-- A reference to the whole row needs every column, body included: as the
-- output, in a condition, inside an expression, and as the old row that a
-- row trigger sees (the trigger skips the update, so nothing is written).
SELECT (r.d).key, (r.d).body FROM (SELECT d FROM docs_ft d WHERE key = 'a.txt' OFFSET 0) r;
SELECT key FROM docs_ft d WHERE key IN ('a.txt', 'b/x') AND d IS NOT NULL ORDER BY key COLLATE "C";
SELECT to_jsonb(d)->>'body' AS body FROM docs_ft d WHERE key = 'b/x';
CREATE FOREIGN TABLE docs_trig (key text, size bigint, last_modified timestamptz, body bytea)
  SERVER docs OPTIONS (rowid_column 'key');
CREATE FUNCTION pg_temp.show_old_body() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    RAISE NOTICE 'old body of %: %', OLD.key, convert_from(OLD.body, 'UTF8');
    RETURN NULL;
END
$$;
CREATE TRIGGER show_old_body BEFORE UPDATE ON docs_trig FOR EACH ROW EXECUTE FUNCTION pg_temp.show_old_body();
UPDATE docs_trig SET body = 'changed' WHERE key = 'a.txt';
DROP FOREIGN TABLE docs_trig;
-- A location without the option still reaches no storage.
SELECT count(*) FROM plain_ft;
-- A table on a sub-directory shows keys relative to it.
CREATE FOREIGN TABLE docs_a (key text, size bigint, last_modified timestamptz, body bytea)
  SERVER docs OPTIONS (path '/a/');
SELECT key, convert_from(body, 'UTF8') AS body FROM docs_a ORDER BY key COLLATE "C";
-- The session keeps the directories of the tables it scanned open, and
-- every scan checks again that the path still leads to them: a directory
-- swapped for a link to the outside, or made writable by others, is refused
-- as on a first scan, and a new directory under the name is the one read.
\! cd "$PG_ABS_BUILDDIR/fsroot/docs" && mv a a-away && ln -s ../../outside a
SELECT key FROM docs_a;
\! cd "$PG_ABS_BUILDDIR/fsroot/docs" && rm a && mv a-away a && chmod o+w a
\set VERBOSITY sqlstate
SELECT key FROM docs_a;
\set VERBOSITY default
\! cd "$PG_ABS_BUILDDIR/fsroot/docs" && chmod o-w a && mv a a-away && mkdir a && printf new > a/new
SELECT key, convert_from(body, 'UTF8') AS body FROM docs_a;
\! cd "$PG_ABS_BUILDDIR/fsroot/docs" && rm -r a && mv a-away a
SELECT key FROM docs_a ORDER BY key COLLATE "C";

-- Privileges: reading needs the privileges of pg_read_server_files (or
-- superuser), checked for the user who runs the query.
CREATE ROLE regress_fs_reader IN ROLE pg_read_server_files;
CREATE ROLE regress_fs_nobody;
GRANT SELECT ON docs_ft, plain_ft TO regress_fs_reader, regress_fs_nobody;
SET ROLE regress_fs_nobody;
SELECT count(*) FROM docs_ft;
SELECT count(*) FROM plain_ft;
-- A non-superuser cannot widen the allowed roots.
SET ostrel.allowed_local_fs_paths = '/';
SET ROLE regress_fs_reader;
SELECT count(*) FROM docs_ft WHERE key <> 'noread';
-- As with COPY, a SECURITY DEFINER function of a reader reads as its owner.
CREATE FUNCTION pg_temp.count_docs() RETURNS bigint LANGUAGE sql SECURITY DEFINER
  AS 'SELECT count(*) FROM docs_ft';
RESET ROLE;
SET ROLE regress_fs_nobody;
SELECT pg_temp.count_docs() > 0 AS definer_reads;
RESET ROLE;

-- Directories the server cannot read: one it may list but not search (mode
-- 0400), one it may not open at all (000), one it may only search (0100).
-- A scan that has to list one fails naming it, as for a file it cannot
-- read, instead of leaving its files out; a look-up by key opens the path
-- directly, as opening the file by its name would.
\set perm_url 'file://' :fsroot '/perm'
\! cd "$PG_ABS_BUILDDIR/fsroot" && mkdir -p perm/listonly perm/none perm/open perm/xonly && printf l > perm/listonly/l && printf n > perm/none/n && printf a > perm/open/a && printf c > perm/xonly/c && chmod 0400 perm/listonly && chmod 000 perm/none && chmod 0100 perm/xonly
SELECT ostrel.create_storage_location_with_foreign_table('perm', :'perm_url', '{"storage_access": "filesystem"}');
CREATE FUNCTION pg_temp.perm_keys(condition text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  found text;
BEGIN
  EXECUTE format('SELECT string_agg(key || ''='' || convert_from(body, ''UTF8''), '' '' ORDER BY key COLLATE "C") '
                 'FROM perm_ft WHERE %s', condition) INTO found;
  RETURN 'rows: ' || coalesce(found, '');
EXCEPTION WHEN OTHERS THEN
  RETURN SQLSTATE || ' ' || SQLERRM;
END $$;
SELECT c AS condition, pg_temp.perm_keys(c) AS result
  FROM unnest(ARRAY['true', 'key LIKE ''open/%''', 'key = ''xonly/c''', 'key IN (''xonly/c'', ''open/a'', ''xonly/x'')',
                    'key LIKE ''xonly/%''', 'key LIKE ''none/%''', 'key = ''none/n''', 'key LIKE ''listonly/%''',
                    'key = ''listonly/l''']) AS c;
\! cd "$PG_ABS_BUILDDIR/fsroot" && chmod 0700 perm/listonly perm/none perm/xonly
SELECT pg_temp.perm_keys('true') AS result;
SELECT ostrel.delete_storage_location('perm');

-- Confinement: every location, table path and setting that would reach
-- outside the allowed roots, and what each gets.
CREATE FUNCTION pg_temp.scan(server_url text, table_path text, setting text) RETURNS text
LANGUAGE plpgsql AS $$
DECLARE
  n bigint;
BEGIN
  EXECUTE format('CREATE SERVER escape_srv FOREIGN DATA WRAPPER ostrel_fdw OPTIONS (url %L, storage_access %L)',
                 server_url, 'filesystem');
  EXECUTE format('CREATE FOREIGN TABLE escape_ft (key text, size bigint) SERVER escape_srv OPTIONS (path %L)',
                 table_path);
  PERFORM set_config('ostrel.allowed_local_fs_paths', setting, true);
  SELECT count(*) INTO n FROM escape_ft;
  RAISE EXCEPTION 'rows: %', n USING ERRCODE = 'P0001';
EXCEPTION WHEN OTHERS THEN
  RETURN SQLSTATE || ' ' || SQLERRM;
END $$;
SELECT u AS url, p AS path, s AS setting,
       pg_temp.scan(replace(u, '$ROOT', :'fsroot'), p, replace(s, '$ROOT', :'fsroot')) AS result
  FROM (VALUES
    ('file://$ROOT/docs', '/a', '$ROOT'),
    ('file://$ROOT/docs', '/a', '/nowhere:$ROOT/'),
    ('file://$ROOT/../outside', '/', '$ROOT'),
    ('file://$ROOT/docs/../../outside', '/', '$ROOT'),
    ('file://$ROOT/docs', '/../../outside', '$ROOT'),
    ('file://$ROOT/docs', '/a/./c', '$ROOT'),
    ('file://$ROOT/docs', '/link', '$ROOT'),
    ('file://$ROOT/docs', '/secret-link', '$ROOT'),
    ('file://$ROOT/docs', '/a.txt', '$ROOT'),
    ('file://$ROOT/docs', '/missing', '$ROOT'),
    ('file://$ROOT-sibling', '/', '$ROOT'),
    ('file://$ROOT/docs', '/', ''),
    ('file://$ROOT/docs', '/', 'relative/path::'),
    ('file://$ROOT/docs', '/', '$ROOT/docs/link'),
    ('file://relative/docs', '/', '$ROOT'),
    ('file:$ROOT/docs', '/', '$ROOT'),
    ('s3://bucket/docs', '/', '$ROOT')
  ) AS t(u, p, s);
-- The host "localhost" is this machine; no other host is. Of nested roots
-- the deepest that contains the directory is used, in either order, so a
-- link that is itself a root is followed although it is a link below the
-- other. A root, and each directory from it down to the table's, must be
-- writable by its owner only (a sticky world-writable one as /tmp too); a
-- link of the server's own user may be a root.
\! cd "$PG_ABS_BUILDDIR" && rm -rf fsroot-modes && mkdir -p fsroot-modes/open/t fsroot-modes/group/t fsroot-modes/sticky/t fsroot-modes/safe/open/t fsroot-modes/safe/t777 fsroot-modes/safe/t && chmod 777 fsroot-modes/open fsroot-modes/safe/open fsroot-modes/safe/t777 && chmod 775 fsroot-modes/group && chmod 1777 fsroot-modes/sticky && printf x > fsroot-modes/safe/t/f && ln -s safe fsroot-modes/own-link
SELECT u AS url, p AS path, s AS setting,
       replace(pg_temp.scan(replace(u, '$ROOT', :'fsroot'), p, replace(s, '$ROOT', :'fsroot')), :'fsroot', '$ROOT')
         AS result
  FROM (VALUES
    ('file://localhost$ROOT/docs', '/a', '$ROOT'),
    ('file://otherhost$ROOT/docs', '/a', '$ROOT'),
    ('file://$ROOT/docs/link', '/', '$ROOT:$ROOT/docs/link'),
    ('file://$ROOT/docs/link', '/', '$ROOT/docs/link:$ROOT'),
    ('file://$ROOT-modes/open/t', '/', '$ROOT-modes/open'),
    ('file://$ROOT-modes/group/t', '/', '$ROOT-modes/group'),
    ('file://$ROOT-modes/sticky/t', '/', '$ROOT-modes/sticky'),
    ('file://$ROOT-modes/safe/open/t', '/', '$ROOT-modes/safe'),
    ('file://$ROOT-modes/safe', '/t777', '$ROOT-modes/safe'),
    ('file://$ROOT-modes/safe/t', '/', '$ROOT-modes/safe'),
    ('file://$ROOT-modes/own-link/t', '/', '$ROOT-modes/own-link'),
    ('file:///tmp/ostrel-no-such-directory', '/', '/tmp')
  ) AS t(u, p, s);

-- Keys that try to leave the table's directory find nothing.
SELECT count(*) FROM docs_ft
 WHERE key IN ('../outside/secret', '../../outside/secret', 'link/secret', 'secret-link', '/etc/passwd',
               '', 'a//b', 'a/b/', './a.txt', '.ostrel-tmp-1-1-0', 'pipe', 'empty');

-- Pushdown. EXPLAIN ANALYZE adds what the scan visited after the analysis.
-- '=' and IN look up only their files.
EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF, BUFFERS OFF)
  SELECT key FROM docs_ft WHERE key = 'a/c/d';
EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF, BUFFERS OFF)
  SELECT key FROM docs_ft WHERE key IN ('a.txt', 'b/x', 'missing');
-- LIKE 'prefix%' and ranges in byte order walk only the matching subtrees.
EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF, BUFFERS OFF)
  SELECT key FROM docs_ft WHERE key LIKE 'a/%';
EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF, BUFFERS OFF)
  SELECT key FROM docs_ft WHERE key COLLATE "C" >= 'b' AND key COLLATE "C" < 'b0';
-- A linguistic collation does not order by bytes: the whole tree is walked,
-- and the answer is the same as the server's.
EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF, BUFFERS OFF)
  SELECT key FROM docs_ft WHERE key COLLATE "und-x-icu" >= 'b' AND key COLLATE "und-x-icu" < 'b0';
SELECT key FROM docs_ft WHERE key COLLATE "und-x-icu" >= 'b' AND key COLLATE "und-x-icu" < 'b0'
 ORDER BY key COLLATE "C";
-- ORDER BY key COLLATE "C" is the walk's order, so a LIMIT stops the walk;
-- in another collation, or with a condition the scan cannot decide, it
-- does not.
EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF, BUFFERS OFF)
  SELECT key FROM docs_ft ORDER BY key COLLATE "C" LIMIT 2;
SELECT key FROM docs_ft ORDER BY key COLLATE "C" LIMIT 2 OFFSET 1;
EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF, BUFFERS OFF)
  SELECT key FROM docs_ft ORDER BY key COLLATE "und-x-icu" LIMIT 2;
EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF, BUFFERS OFF)
  SELECT key FROM docs_ft WHERE key LIKE 'a%' AND length(key) > 2 ORDER BY key COLLATE "C" LIMIT 1;
SELECT key FROM docs_ft WHERE key LIKE 'a%' AND length(key) > 2 ORDER BY key COLLATE "C" LIMIT 1;
-- Conditions on size and last_modified are decided by the scan too.
SELECT key FROM docs_ft WHERE size = 5 AND last_modified > '2000-01-01' ORDER BY key COLLATE "C";
-- Parameters: a generic plan of a prepared statement gets each execution's value.
PREPARE by_key(text) AS SELECT key, size FROM docs_ft WHERE key = $1;
SET plan_cache_mode = force_generic_plan;
EXECUTE by_key('a/b');
EXECUTE by_key('b/x');
EXECUTE by_key(NULL);
-- A parameter of a domain type holds a value of its base type and prunes
-- by it (the lookup visits one file); one whose value is no operand (NULL,
-- or of a type without a cell form such as name) prunes nothing, and the
-- server's own test of each row decides.
CREATE DOMAIN bytes_count AS bigint CHECK (VALUE >= 0);
CREATE DOMAIN object_key AS text;
CREATE DOMAIN moment AS timestamptz;
PREPARE by_size(bytes_count) AS SELECT key FROM docs_ft WHERE size = $1 ORDER BY key COLLATE "C";
PREPARE by_size_limited(bytes_count) AS SELECT key FROM docs_ft WHERE size = $1 ORDER BY key COLLATE "C" LIMIT 1;
PREPARE by_object_key(object_key) AS SELECT key, size FROM docs_ft WHERE key = $1;
PREPARE by_name(name) AS SELECT key, size FROM docs_ft WHERE key = $1;
PREPARE modified_since(moment) AS SELECT count(*) FROM docs_ft WHERE last_modified > $1 AND key <> 'noread';
EXECUTE by_size(2);
EXECUTE by_size(0);
EXECUTE by_size(NULL);
EXECUTE by_size_limited(5);
EXECUTE by_object_key('b/x');
CREATE FUNCTION pg_temp.files_visited(statement text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
    line text;
BEGIN
    FOR line IN EXECUTE 'EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF, BUFFERS OFF) ' || statement LOOP
        IF line ~ 'files visited' THEN
            RETURN trim(line);
        END IF;
    END LOOP;
    RETURN NULL;
END $$;
SELECT pg_temp.files_visited('EXECUTE by_object_key(''b/x'')');
EXECUTE by_name('a/b');
EXECUTE modified_since('2000-01-01');
EXECUTE modified_since('infinity');
CREATE FUNCTION pg_temp.keys_of_size(n bytes_count) RETURNS SETOF text LANGUAGE plpgsql AS $$
BEGIN
    RETURN QUERY SELECT key FROM docs_ft WHERE size = n ORDER BY key COLLATE "C";
END $$;
SELECT pg_temp.keys_of_size(2);
SELECT pg_temp.keys_of_size(5);
RESET plan_cache_mode;
-- As the inner side of a nested loop the scan restarts for each outer row.
SET enable_hashjoin = off;
SET enable_mergejoin = off;
SELECT v.k, d.size FROM (VALUES ('a/b'), ('B'), ('nothing')) AS v(k)
  LEFT JOIN docs_ft d ON d.key = v.k ORDER BY v.k COLLATE "C";
RESET enable_hashjoin;
RESET enable_mergejoin;
-- A cursor reads the walk in pieces.
BEGIN;
DECLARE c CURSOR FOR SELECT key FROM docs_ft WHERE key <> 'noread' ORDER BY key COLLATE "C";
FETCH 2 FROM c;
FETCH 2 FROM c;
CLOSE c;
COMMIT;

-- Operators of a user's that carry the names of the built-in comparisons
-- (a case-insensitive "=", a length-based "<") decide nothing in the scan:
-- written with OPERATOR() or found first on the search path, each answer is
-- the one a plain table of the same keys gives.
CREATE SCHEMA user_ops;
CREATE FUNCTION user_ops.same_letters(a text, b text) RETURNS boolean LANGUAGE plpgsql IMMUTABLE
  AS 'BEGIN RETURN lower(a) OPERATOR(pg_catalog.=) lower(b); END';
CREATE OPERATOR user_ops.= (LEFTARG = text, RIGHTARG = text, FUNCTION = user_ops.same_letters);
CREATE FUNCTION user_ops.shorter(a text, b text) RETURNS boolean LANGUAGE plpgsql IMMUTABLE
  AS 'BEGIN RETURN length(a) OPERATOR(pg_catalog.<) length(b); END';
CREATE OPERATOR user_ops.< (LEFTARG = text, RIGHTARG = text, FUNCTION = user_ops.shorter);
CREATE OPERATOR user_ops.~~ (LEFTARG = text, RIGHTARG = text, FUNCTION = user_ops.same_letters);
CREATE TEMP TABLE docs_keys AS SELECT key FROM docs_ft;
CREATE FUNCTION pg_temp.keys_where(relation text, condition text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  found text;
BEGIN
  EXECUTE format('SELECT string_agg(key, '' '' ORDER BY key COLLATE "C") FROM %s WHERE %s', relation, condition)
    INTO found;
  RETURN found;
END $$;
SELECT c AS condition, pg_temp.keys_where('docs_ft', c) AS foreign_table,
       pg_temp.keys_where('docs_ft', c) IS NOT DISTINCT FROM pg_temp.keys_where('docs_keys', c) AS same
  FROM unnest(ARRAY[
    'key OPERATOR(user_ops.=) ''A.TXT''',
    'key COLLATE "C" OPERATOR(user_ops.<) ''aaaa''',
    'key OPERATOR(user_ops.~~) ''B/X''',
    'key OPERATOR(user_ops.=) ANY (ARRAY[''A.TXT'', ''b/X''])'
  ]) AS c;
SET search_path = user_ops, pg_catalog, public;
SELECT c AS condition, pg_temp.keys_where('docs_ft', c) AS foreign_table,
       pg_temp.keys_where('docs_ft', c) IS NOT DISTINCT FROM pg_temp.keys_where('docs_keys', c) AS same
  FROM unnest(ARRAY['key = ''A.TXT''', 'key COLLATE "C" < ''aaaa''', 'key LIKE ''B/X''', 'key IN (''A.TXT'', ''b/X'')']) AS c;
RESET search_path;
DROP SCHEMA user_ops CASCADE;

-- Modification times beyond the server's range of timestamps read as
-- -infinity and infinity, and conditions on them agree with the server.
-- (On tmpfs, which keeps such times; many disk filesystems clamp them.)
\set times `mktemp -d /dev/shm/ostrel-regress-times-XXXXXX`
\setenv TIMES :times
\! cd "$TIMES" && mkdir t && printf 1 > t/ancient && printf 2 > t/first && printf 3 > t/last && printf 4 > t/beyond && touch -d @-9999999999999 t/ancient && touch -d @-210866803200 t/first && touch -d @9224318015999 t/last && touch -d @9224318016000 t/beyond
\set times_url 'file://' :times '/t'
SET ostrel.allowed_local_fs_paths = :'times';
SET TIME ZONE 'UTC';
SELECT ostrel.create_storage_location_with_foreign_table('times', :'times_url', '{"storage_access": "filesystem"}');
SELECT key, last_modified, isfinite(last_modified) AS finite FROM times_ft ORDER BY last_modified, key COLLATE "C";
SELECT key FROM times_ft WHERE last_modified = 'infinity';
SELECT key FROM times_ft WHERE last_modified < '4000-01-01 BC' ORDER BY key COLLATE "C";
SELECT key, last_modified + interval '1 day' AS next_day FROM times_ft WHERE key = 'beyond';
RESET TIME ZONE;
SET ostrel.allowed_local_fs_paths = :'fsroot';
\! rm -rf "$TIMES"

DROP FOREIGN TABLE docs_a;
DROP OWNED BY regress_fs_reader, regress_fs_nobody;
DROP ROLE regress_fs_reader, regress_fs_nobody;
DROP FUNCTION pg_temp.keys_of_size(bytes_count);
DROP DOMAIN bytes_count, object_key, moment;
DROP EXTENSION ostrel CASCADE;
