-- What a wrapper receives from INSERT, UPDATE and DELETE, reported by the
-- recording wrapper of ostrel_test: rows under their column names, the row
-- identifier of UPDATE and DELETE, and the columns an UPDATE hands over.
CREATE EXTENSION ostrel_test;
CREATE SERVER rec_srv FOREIGN DATA WRAPPER recording_fdw;

-- INSERT: every column of the table, in order; NULLs and defaults as the
-- server computed them.
CREATE FOREIGN TABLE rec_items (id integer, name text, qty bigint DEFAULT 7, note varchar)
  SERVER rec_srv OPTIONS (rowid_column 'id');
INSERT INTO rec_items VALUES (1, 'one', 10, 'a varchar');
INSERT INTO rec_items (name) VALUES ('defaults');
INSERT INTO rec_items (id, name) SELECT g, 'gen ' || g FROM generate_series(2, 3) g;

-- UPDATE and DELETE see the rows the scan yields (test_rows). The row
-- identifier comes from the junk column; the row holds only the assigned
-- columns of the table, never the identifier, even when it is assigned the
-- value it has (a new value is refused: modify_shapes).
ALTER FOREIGN TABLE rec_items OPTIONS (ADD test_rows E'(1,one,10,v)\n(2,two,20,w)\n(,nullid,30,x)');
UPDATE rec_items SET qty = qty + 1;
UPDATE rec_items SET name = upper(name), id = id WHERE qty > 15;
\echo updated :ROW_COUNT
UPDATE rec_items SET note = 'n', qty = NULL;
DELETE FROM rec_items WHERE name <> 'two';
-- NULL identifiers are skipped without a call, but the server counts the rows.
DELETE FROM rec_items;
\echo deleted :ROW_COUNT

-- The identifier keeps its type: a text identifier, and a varchar one, which
-- converts as text. An identifier whose type has no cell form (name) could
-- never reach the wrapper: UPDATE and DELETE are refused while planned, not
-- counted and skipped row by row; INSERT needs no identifier and runs.
CREATE FOREIGN TABLE rec_text_id (k text, v integer) SERVER rec_srv
  OPTIONS (rowid_column 'k', test_rows E'(a,1)\n("b c",2)');
UPDATE rec_text_id SET v = v * 10;
DELETE FROM rec_text_id WHERE v = 2;
CREATE FOREIGN TABLE rec_varchar_id (k varchar, v integer) SERVER rec_srv
  OPTIONS (rowid_column 'k', test_rows E'(a,1)');
UPDATE rec_varchar_id SET v = 0;
\echo updated :ROW_COUNT
DELETE FROM rec_varchar_id;
\echo deleted :ROW_COUNT
CREATE FOREIGN TABLE rec_name_id (k name, v integer) SERVER rec_srv
  OPTIONS (rowid_column 'k', test_rows E'(a,1)');
UPDATE rec_name_id SET v = 0;
DELETE FROM rec_name_id;
INSERT INTO rec_name_id VALUES ('b', 2);

-- The identifier column need not be the first, and dropped columns neither
-- appear in rows nor shift the others.
CREATE FOREIGN TABLE rec_dropped (a integer, gone text, b text, id integer) SERVER rec_srv
  OPTIONS (rowid_column 'id');
ALTER FOREIGN TABLE rec_dropped DROP COLUMN gone;
ALTER FOREIGN TABLE rec_dropped OPTIONS (ADD test_rows E'(1,x,9)');
INSERT INTO rec_dropped VALUES (1, 'b1', 5);
UPDATE rec_dropped SET b = 'b2', a = a + 1;
DELETE FROM rec_dropped;

-- EXPLAIN without ANALYZE hands the wrapper nothing.
EXPLAIN (COSTS OFF) INSERT INTO rec_items VALUES (9, 'explained');
EXPLAIN (COSTS OFF) UPDATE rec_items SET qty = 0;

-- Every modification callback writes its trace line, the per-row ones once
-- for each row they are handed.
SET client_min_messages = debug2;
UPDATE rec_text_id SET v = 0;
DELETE FROM rec_text_id WHERE k = 'a';
RESET client_min_messages;

DROP SERVER rec_srv CASCADE;
DROP EXTENSION ostrel_test;
