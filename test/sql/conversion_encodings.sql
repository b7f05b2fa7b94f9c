-- Text and names in databases whose encoding is not UTF-8: in SQL_ASCII the
-- bytes must form UTF-8, in any other encoding they must be plain ASCII;
-- anything else is an internal error. Option texts that are not UTF-8 are
-- option errors.
SELECT current_database() AS regress_db \gset
CREATE DATABASE conv_latin1 TEMPLATE template0 ENCODING 'LATIN1' LOCALE 'C';
CREATE DATABASE conv_sql_ascii TEMPLATE template0 ENCODING 'SQL_ASCII' LOCALE 'C';

\c conv_latin1
SET client_encoding = 'UTF8';
CREATE EXTENSION ostrel_test;
CREATE SERVER enc_srv FOREIGN DATA WRAPPER recording_fdw;
CREATE FOREIGN TABLE enc_t (id integer, s text, a text[]) SERVER enc_srv
  OPTIONS (rowid_column 'id');
INSERT INTO enc_t VALUES (1, 'plain ASCII ~', '{x,NULL}');
SELECT ostrel_test.show_error(format('INSERT INTO enc_t VALUES (%s)', v))
  FROM unnest(ARRAY[$$2, 'café', NULL$$, $$3, NULL, '{ok,café}'$$]) v;
-- jsonb text follows the same rule: 'Ã©' is stored as the bytes of UTF-8 'é'
-- and must not be read as that.
CREATE FOREIGN TABLE enc_j (id integer, j jsonb) SERVER enc_srv OPTIONS (rowid_column 'id');
INSERT INTO enc_j VALUES (1, '{"k": "plain ASCII ~"}');
SELECT ostrel_test.show_error(format('INSERT INTO enc_j VALUES (2, %L)', v))
  FROM unnest(ARRAY['{"k": "café"}', '{"k": "Ã©"}', '{"é": 1}']) v;
-- Column names follow the UTF-8 rule whatever the database encoding: a
-- LATIN1 name is no UTF-8.
CREATE FOREIGN TABLE enc_name (id integer, "né" integer) SERVER enc_srv
  OPTIONS (rowid_column 'id');
SELECT ostrel_test.show_error('INSERT INTO enc_name VALUES (1, 2)');
-- Option values and server names: the option error, its text made valid
-- UTF-8 (shown here after the server's LATIN1 to UTF-8 conversion of the
-- message).
CREATE FOREIGN TABLE enc_opt (id integer) SERVER enc_srv
  OPTIONS (rowid_column 'id', note 'é');
SELECT ostrel_test.show_error('INSERT INTO enc_opt VALUES (1)');
SELECT ostrel_test.show_error('UPDATE enc_opt SET id = 2');
CREATE FOREIGN TABLE enc_rowid (id integer) SERVER enc_srv OPTIONS (rowid_column 'é');
SELECT ostrel_test.show_error('INSERT INTO enc_rowid VALUES (1)');
CREATE SERVER "srv_é" FOREIGN DATA WRAPPER recording_fdw;
CREATE FOREIGN TABLE enc_srvname (id integer) SERVER "srv_é" OPTIONS (rowid_column 'id');
SELECT ostrel_test.show_error('INSERT INTO enc_srvname VALUES (1)');
-- IMPORT FOREIGN SCHEMA: names and statement options that are not UTF-8 are
-- internal errors; statement options carry the option error's text form.
SELECT ostrel_test.show_error(s) FROM unnest(ARRAY[
  $$IMPORT FOREIGN SCHEMA "rémote" FROM SERVER enc_srv INTO public$$,
  $$IMPORT FOREIGN SCHEMA remote LIMIT TO (ok, "tablé") FROM SERVER enc_srv INTO public$$,
  $$IMPORT FOREIGN SCHEMA remote FROM SERVER enc_srv INTO public OPTIONS (x 'é')$$,
  $$IMPORT FOREIGN SCHEMA remote FROM SERVER enc_srv INTO public OPTIONS ("é" 'x')$$,
  $$IMPORT FOREIGN SCHEMA remote FROM SERVER "srv_é" INTO public$$,
  $$IMPORT FOREIGN SCHEMA remote FROM SERVER enc_srv INTO public OPTIONS (x 'ascii')$$]) s;

\c conv_sql_ascii
SET client_encoding = 'SQL_ASCII';
CREATE EXTENSION ostrel_test;
CREATE SERVER enc_srv FOREIGN DATA WRAPPER recording_fdw;
CREATE FOREIGN TABLE enc_t (id integer, s text, a text[], "né" integer) SERVER enc_srv
  OPTIONS (rowid_column 'id', note 'é');
-- UTF-8 bytes pass, in values, array elements, column names and options.
INSERT INTO enc_t VALUES (1, 'café ✓', '{café,NULL}', 3);
-- Bytes that are not UTF-8 do not.
SELECT ostrel_test.show_error(format('INSERT INTO enc_t VALUES (%s)', v))
  FROM unnest(ARRAY[$$2, E'caf\xe9', NULL, NULL$$, $$3, NULL, E'{caf\xe9}', NULL$$]) v;
-- The same for jsonb text.
CREATE FOREIGN TABLE enc_j (id integer, j jsonb) SERVER enc_srv OPTIONS (rowid_column 'id');
INSERT INTO enc_j VALUES (1, '{"k": "café ✓"}');
SELECT ostrel_test.show_error($$INSERT INTO enc_j VALUES (2, E'{"k": "caf\xe9"}')$$);

\c :regress_db
DROP DATABASE conv_latin1;
DROP DATABASE conv_sql_ascii;
