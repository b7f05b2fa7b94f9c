-- Planning a scan in a database whose encoding is not UTF-8: option texts
-- that are not UTF-8 are option errors (their text made valid UTF-8, shown
-- here after the server's LATIN1 to UTF-8 conversion of the message);
-- names and condition texts that are not plain ASCII are internal errors.
SELECT current_database() AS regress_db \gset
CREATE DATABASE scan_latin1 TEMPLATE template0 ENCODING 'LATIN1' LOCALE 'C';

\c scan_latin1
SET client_encoding = 'UTF8';
CREATE EXTENSION ostrel;
CREATE EXTENSION ostrel_test;
CREATE SERVER enc_srv FOREIGN DATA WRAPPER ostrel_fdw;
CREATE FOREIGN TABLE enc_t (b text, "né" integer) SERVER enc_srv;
CREATE SERVER enc_opt_srv FOREIGN DATA WRAPPER ostrel_fdw OPTIONS (url 'file:///café');
CREATE FOREIGN TABLE enc_srv_opt (b text) SERVER enc_opt_srv;
CREATE FOREIGN TABLE enc_table_opt (b text) SERVER enc_srv OPTIONS (path 'café');
CREATE SERVER "srv_é" FOREIGN DATA WRAPPER ostrel_fdw;
CREATE FOREIGN TABLE enc_srv_name (b text) SERVER "srv_é";
CREATE COLLATION "cé" FROM "C";

SELECT q AS query, ostrel_test.show_error('EXPLAIN (COSTS OFF) ' || q) AS error
  FROM unnest(ARRAY[
    'SELECT b FROM enc_t WHERE b = ''plain''',
    'SELECT b FROM enc_srv_opt',
    'SELECT b FROM enc_table_opt',
    'SELECT b FROM enc_srv_name',
    'SELECT "né" FROM enc_t',
    'SELECT b FROM enc_t WHERE b = ''café''',
    'SELECT b FROM enc_t ORDER BY b COLLATE "cé"'
  ]) AS q;

\c :regress_db
DROP DATABASE scan_latin1;
