-- The values a scan stores for a wrapper's cells: each column takes the cell
-- of its name converted to its own type (text or varchar from a string,
-- bytea from bytes, bigint or numeric from a whole number), NULL when the
-- row has no such cell; text must be valid in the server encoding; a type
-- that cannot hold the cell is an error naming the first such column.
\set VERBOSITY default
\getenv abs_builddir PG_ABS_BUILDDIR
\set fsroot :abs_builddir '/fsroot-cells'
\set cells_url 'file://' :fsroot
-- Bodies: short and long ASCII, short and long UTF-8 beyond ASCII, empty,
-- and bytes that are not text (a zero byte, a 0xff byte, each short and long;
-- short text is checked in three ways by length: up to 3, 4 to 7 and 8 to 16
-- bytes, so each length class has a bad byte in the middle too).
\! cd "$PG_ABS_BUILDDIR" && rm -rf fsroot-cells && mkdir -p fsroot-cells/ok fsroot-cells/zero fsroot-cells/ff fsroot-cells/zero-long fsroot-cells/ff-long fsroot-cells/zero-6 fsroot-cells/ff-12
\! cd "$PG_ABS_BUILDDIR/fsroot-cells" && printf abc > ok/1 && printf 'seventeen bytes!!' > ok/2 && printf 'caf\303\251' > ok/3 && printf 'a longer body, caf\303\251 and more' > ok/4 && printf '' > ok/5 && printf 'abcde' > ok/6 && printf 'twelve bytes' > ok/7
\! cd "$PG_ABS_BUILDDIR/fsroot-cells" && printf 'a\000b' > zero/1 && printf 'a\377b' > ff/1 && printf 'twenty bytes then \000' > zero-long/1 && printf 'twenty bytes then \377' > ff-long/1 && printf 'abc\000ef' > zero-6/1 && printf 'abcdefghi\377kl' > ff-12/1

CREATE EXTENSION ostrel;
SET ostrel.allowed_local_fs_paths = :'fsroot';
CREATE SERVER cells FOREIGN DATA WRAPPER ostrel_fdw OPTIONS (url :'cells_url', storage_access 'filesystem');

-- Text, varchar, bytea, numeric; a column the wrapper has no cell for is NULL.
CREATE FOREIGN TABLE cells_ok (key varchar(10), body text, size numeric, other text, last_modified timestamptz)
  SERVER cells OPTIONS (path '/ok/');
SELECT key, body, length(body) AS chars, octet_length(body) AS bytes, size, other IS NULL AS no_cell,
       last_modified > '2020-01-01' AS recent
  FROM cells_ok ORDER BY key COLLATE "C";
CREATE FOREIGN TABLE cells_bytes (key text, body bytea) SERVER cells OPTIONS (path '/ok/');
SELECT key, body FROM cells_bytes ORDER BY key COLLATE "C";

-- Text that is not valid in the server encoding is the server's error, for
-- short and long text alike; as bytea the same bytes read fine.
CREATE FOREIGN TABLE cells_zero (key text, body text) SERVER cells OPTIONS (path '/zero/');
CREATE FOREIGN TABLE cells_ff (key text, body text) SERVER cells OPTIONS (path '/ff/');
CREATE FOREIGN TABLE cells_zero_long (key text, body text) SERVER cells OPTIONS (path '/zero-long/');
CREATE FOREIGN TABLE cells_ff_long (key text, body text) SERVER cells OPTIONS (path '/ff-long/');
SELECT body FROM cells_zero;
SELECT body FROM cells_ff;
SELECT body FROM cells_zero_long;
SELECT body FROM cells_ff_long;
CREATE FOREIGN TABLE cells_zero_6 (key text, body text) SERVER cells OPTIONS (path '/zero-6/');
CREATE FOREIGN TABLE cells_ff_12 (key text, body text) SERVER cells OPTIONS (path '/ff-12/');
SELECT body FROM cells_zero_6;
SELECT body FROM cells_ff_12;
CREATE FOREIGN TABLE cells_ff_bytes (key text, body bytea) SERVER cells OPTIONS (path '/ff/');
SELECT key, body FROM cells_ff_bytes;

-- A type that cannot hold the cell: the first such column in column order
-- is named, whatever the order of the row's cells.
CREATE FOREIGN TABLE cells_wrong (last_modified date, size integer, key text) SERVER cells OPTIONS (path '/ok/');
SELECT key FROM cells_wrong;
CREATE FOREIGN TABLE cells_wrong2 (key integer, size text) SERVER cells OPTIONS (path '/ok/');
SELECT size FROM cells_wrong2;

-- Rows a wrapper returns by name, several strings to a row, of every length
-- up to 130 bytes: each is read back whole, as text, bytea and varchar.
CREATE EXTENSION ostrel_test;
CREATE SERVER named_rows_srv FOREIGN DATA WRAPPER recording_fdw;
CREATE FOREIGN TABLE named_rows (size bigint, a text, b text, c bytea, d varchar)
  SERVER named_rows_srv OPTIONS (return_rows '300');
SET client_min_messages = warning;
SELECT count(*) AS rows,
       count(*) FILTER (WHERE a = substr(p, 1, (size % 131)::int) AND b = substr(p, 2, (size * 3 % 131)::int)
                          AND c = convert_to(substr(p, 3, (size * 7 % 131)::int), 'UTF8')
                          AND d = substr(p, 4, (size * 11 % 131)::int)) AS whole,
       max(octet_length(a)) AS longest
  FROM named_rows, repeat('abcdefghijklmnopqrstuvwxyz0123456789', 5) AS p;
RESET client_min_messages;
DROP EXTENSION ostrel_test CASCADE;

\! cd "$PG_ABS_BUILDDIR" && rm -rf fsroot-cells
SET client_min_messages = warning;
DROP EXTENSION ostrel CASCADE;
RESET client_min_messages;
