-- Conversion of the server's values into cells, checked through INSERT into
-- a table of the recording wrapper, which reports every row it receives.
-- (Encodings other than UTF-8: conversion_encodings.)
CREATE EXTENSION ostrel_test;
CREATE SERVER conv_srv FOREIGN DATA WRAPPER recording_fdw;

-- One case per line: a column type and values of it, each an SQL expression.
-- Each case inserts its values and a NULL into a one-column table.
CREATE DOMAIN conv_domain AS integer;
CREATE TYPE conv_enum AS ENUM ('x');
CREATE TABLE conv_cases (ord serial, type text, vals text[]);
INSERT INTO conv_cases (type, vals) VALUES
  ('boolean', ARRAY['true', 'false']),
  ('"char"', ARRAY[$$'a'$$, $$'é'$$]),
  ('bigint', ARRAY['9223372036854775807', '-9223372036854775808']),
  ('smallint', ARRAY['-32768', '32767']),
  ('integer', ARRAY['-2147483648', '0']),
  ('text', ARRAY[$$''$$, $$'plain'$$, $$'quote " backslash \ apostrophe '''$$,
                 $$E'tab\tcr\rlf\n \u0001 \u007f'$$, $$'ñandú 日本 🙂'$$,
                 $$'e' || U&'\0301'$$, $$U&'\00ad\200b\00a0'$$]),
  -- varchar is text with a length limit: its values convert as text.
  ('varchar(8)', ARRAY[$$''$$, $$'ñandú'$$]),
  ('real', ARRAY['0.1', '1e-5', '16777216', $$'-0'$$, $$'NaN'$$, $$'Infinity'$$, $$'-Infinity'$$]),
  ('double precision', ARRAY['1', '0.1', '1e16', '1e-5', '0.0001', $$'-0'$$, '123456789.125',
                             $$'NaN'$$, $$'-Infinity'$$]),
  ('boolean[]', ARRAY[$$'{t,NULL,f}'$$, $$'{}'$$]),
  ('smallint[]', ARRAY[$$'{{1,2},{3,4}}'$$, $$'{NULL}'$$]),
  ('integer[]', ARRAY[$$'{{1,NULL},{3,4}}'$$, $$'[0:1]={7,8}'$$, $$'{{{1},{2}},{{3},{4}}}'$$]),
  ('text[]', ARRAY[$$'{a,NULL,b}'$$, $$'{{"x y","\"q\""},{NULL,""}}'$$]),
  ('bigint[]', ARRAY[$$'{9223372036854775807,-1}'$$]),
  ('real[]', ARRAY[$$'{0.1,NaN,-Infinity}'$$]),
  ('double precision[]', ARRAY[$$'{}'$$, $$'{0.1,1e300}'$$]),
  ('date', ARRAY[$$'2000-01-01'$$, $$'2000-01-02'$$, $$'1999-12-31'$$, $$'4713-01-01 BC'$$,
                 $$'infinity'$$, $$'-infinity'$$]),
  ('timestamp', ARRAY[$$'2000-01-01 00:00:01'$$, $$'1999-12-31 23:59:59.999999'$$, $$'infinity'$$]),
  ('timestamptz', ARRAY[$$'2000-01-01 00:00:00+00'$$, $$'2000-01-01 00:00:00+01'$$,
                        $$'294276-12-31 23:59:59.999999+00'$$, $$'4714-11-24 00:00:00+00 BC'$$,
                        $$'infinity'$$, $$'-infinity'$$]),
  ('interval', ARRAY[$$'1 mon 2 days 00:00:03'$$, $$'-1 year -1 microsecond'$$, $$'infinity'$$]),
  ('numeric', ARRAY['1', '0', '-123.45', $$'NaN'$$, $$'Infinity'$$, '1e-20',
                    '12345678901234567890.123']),
  ('uuid', ARRAY[$$'00000000-0000-0000-0000-000000000001'$$,
                 $$'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'$$]),
  ('jsonb', ARRAY[$$'{"b": 1, "a": 2}'$$,
                  $$'{"b": [true, null, "s"], "a": {"y": 18446744073709551615, "x": -9223372036854775808, "z": 1.5}, "B": -0.25}'$$,
                  $$'"\u00e9"'$$, $$'[]'$$, $$'null'$$, $$'{"a": 1, "a": 2}'$$]),
  -- Short values arrive with 1-byte headers (the server forms the row before
  -- handing it over); longer ones keep 4-byte headers.
  ('bytea', ARRAY[$$'\x'$$, $$'\xdeadbeef'$$, $$decode(repeat('ab', 200), 'hex')$$]),
  -- Types without a cell form give none, exactly like NULL.
  ('character(3)', ARRAY[$$'c'$$]),
  ('name', ARRAY[$$'n'$$]),
  ('time', ARRAY[$$'01:02:03'$$]),
  ('timetz', ARRAY[$$'01:02:03+04'$$]),
  ('oid', ARRAY['1']),
  ('json', ARRAY[$$'{"a": 1}'$$]),
  ('numeric[]', ARRAY[$$'{1}'$$]),
  ('date[]', ARRAY[$$'{2000-01-01}'$$]),
  ('int4range', ARRAY[$$'[1,2)'$$]),
  ('conv_domain', ARRAY['1']),
  ('conv_enum', ARRAY[$$'x'$$]);

DO $$
DECLARE
    c record;
BEGIN
    FOR c IN SELECT * FROM conv_cases ORDER BY ord LOOP
        EXECUTE format('CREATE FOREIGN TABLE conv_one (v %s) SERVER conv_srv '
                       'OPTIONS (rowid_column ''v'')', c.type);
        RAISE NOTICE '---- %: %', c.type, array_to_string(c.vals, ', ');
        EXECUTE format('INSERT INTO conv_one VALUES (%s), (NULL)', array_to_string(c.vals, '), ('));
        DROP FOREIGN TABLE conv_one;
    END LOOP;
END $$;

-- A row of several columns: names in column order; dropped columns leave
-- no entry and do not shift the others; a column added afterwards follows.
CREATE FOREIGN TABLE conv_row (id integer, gone text, "Mixed Name" text, "ünï" bigint)
  SERVER conv_srv OPTIONS (rowid_column 'id');
ALTER FOREIGN TABLE conv_row DROP COLUMN gone;
ALTER FOREIGN TABLE conv_row ADD COLUMN added date;
INSERT INTO conv_row VALUES (1, 'mixed', 3, '2000-01-03'), (2, NULL, NULL, NULL);

-- Values as they come from stored rows: short (1-byte) headers, compressed
-- inline values and out-of-line (toasted) values. Bytea cells reference the
-- stored form as it is; text and numeric are read through it, numeric
-- always with a 4-byte header.
CREATE TABLE conv_stored (k integer, t text, b bytea, n numeric, a integer[]);
ALTER TABLE conv_stored ALTER t SET STORAGE EXTERNAL, ALTER b SET STORAGE EXTERNAL,
  ALTER a SET STORAGE EXTERNAL;
CREATE TABLE conv_compressed (k integer, t text, b bytea);
ALTER TABLE conv_compressed ALTER t SET STORAGE MAIN, ALTER b SET STORAGE MAIN;
INSERT INTO conv_stored VALUES
  (1, 'short', '\x0102', 1.5, '{1,2}'),
  (2, (SELECT string_agg(md5(g::text), '') FROM generate_series(1, 100) g),
      (SELECT decode(string_agg(md5(g::text), ''), 'hex') FROM generate_series(1, 100) g),
      repeat('9', 1000)::numeric,
      (SELECT array_agg(g) FROM generate_series(1, 1000) g));
INSERT INTO conv_compressed VALUES
  (3, repeat('abc', 2000), decode(repeat('00ff', 3000), 'hex'));
SELECT k, pg_column_size(t) AS t_stored, length(t) AS t_len, md5(t) AS t_md5,
       pg_column_size(b) AS b_stored, length(b) AS b_len, md5(b) AS b_md5,
       pg_column_size(n) AS n_stored
  FROM (SELECT k, t, b, n FROM conv_stored UNION ALL SELECT k, t, b, NULL FROM conv_compressed) s
 ORDER BY k;
CREATE FOREIGN TABLE conv_toast (k integer, t text, b bytea, n numeric, a integer[])
  SERVER conv_srv OPTIONS (rowid_column 'k');
INSERT INTO conv_toast SELECT * FROM conv_stored ORDER BY k;
INSERT INTO conv_toast (k, t, b) SELECT * FROM conv_compressed;

-- A timestamptz outside the server's valid range (reachable only through a
-- binary-coercible cast) is an internal failure; the limits themselves pass.
CREATE CAST (bigint AS timestamptz) WITHOUT FUNCTION;
CREATE FOREIGN TABLE conv_tstz (v timestamptz) SERVER conv_srv OPTIONS (rowid_column 'v');
SELECT v AS micros, ostrel_test.show_error(format('INSERT INTO conv_tstz VALUES ((%s)::bigint::timestamptz)', v))
  FROM unnest(ARRAY[-211813488000000000, 9223371331199999999]) v;
SELECT v AS micros, ostrel_test.show_error(format('INSERT INTO conv_tstz VALUES ((%s)::bigint::timestamptz)', v))
  FROM unnest(ARRAY[-211813488000000001, 9223371331200000000, -9223372036854775807]) v;
DROP CAST (bigint AS timestamptz);

-- A jsonb number beyond the range of a double is an internal failure too;
-- integers beyond the 64-bit forms become doubles, and numbers below the
-- smallest double round like any other (to 0.0).
CREATE FOREIGN TABLE conv_jsonb (v jsonb) SERVER conv_srv OPTIONS (rowid_column 'v');
SELECT v, ostrel_test.show_error(format('INSERT INTO conv_jsonb VALUES (%L)', v))
  FROM unnest(ARRAY['[1e400]', '-1e309', '[18446744073709551616, -9223372036854775809, 5e-324, 1e-400]']) v;

DROP SERVER conv_srv CASCADE;
DROP TABLE conv_cases, conv_stored, conv_compressed;
DROP DOMAIN conv_domain;
DROP TYPE conv_enum;
DROP EXTENSION ostrel_test;
