-- "startup_cost" words (inf, infinity, nan) are read in any letter case also
-- in a database whose LC_CTYPE does not lower-case 'I' to 'i' (Turkish).
-- Needs that locale on the machine; without it the suite stops after the
-- failed CREATE DATABASE (scan_locale_1.out).
SELECT current_database() AS regress_db \gset
\set VERBOSITY terse
CREATE DATABASE scan_locale_tr TEMPLATE template0 ENCODING 'UTF8' LOCALE_PROVIDER libc
  LC_COLLATE 'C' LC_CTYPE 'tr_TR.UTF-8';
SELECT NOT EXISTS (SELECT FROM pg_database WHERE datname = 'scan_locale_tr') AS skip_test \gset
\if :skip_test
\quit
\endif

\c scan_locale_tr
\set VERBOSITY terse
-- The locale's own case mapping: upper-case I is not i here.
SELECT lower('I') AS lower_i, lower('I') = 'i' AS ascii_mapping;

CREATE EXTENSION ostrel;
CREATE SERVER loc_srv FOREIGN DATA WRAPPER ostrel_fdw;
CREATE FOREIGN TABLE loc_t (a integer) SERVER loc_srv;
CREATE FUNCTION pg_temp.scan_cost(startup_cost text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
    line text;
BEGIN
    EXECUTE format('ALTER FOREIGN TABLE loc_t OPTIONS (ADD startup_cost %L)', startup_cost);
    EXECUTE 'EXPLAIN SELECT * FROM loc_t' INTO line;
    ALTER FOREIGN TABLE loc_t OPTIONS (DROP startup_cost);
    RETURN substring(line FROM 'cost=(\S+)');
EXCEPTION WHEN OTHERS THEN
    RETURN SQLSTATE || ': ' || SQLERRM;
END
$$;
SELECT format('%-12s', quote_literal(v)) AS startup_cost, pg_temp.scan_cost(v) AS cost
  FROM unnest(ARRAY['inf', 'INF', '-Inf', 'Infinity', 'INFINITY', 'NaN', 'NAN', 'Inf ', 'INFINIT']) AS v;

\c :regress_db
DROP DATABASE scan_locale_tr;
