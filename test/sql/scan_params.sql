-- Query parameters in conditions: a generic plan carries placeholders; each
-- start of a scan puts the values of the query's parameters into the
-- conditions of the plan's state before the wrapper's scan starts, so that
-- EXPLAIN EXECUTE and the wrapper (the recording wrapper reports each start)
-- see them.
CREATE EXTENSION ostrel;
CREATE EXTENSION ostrel_test;
CREATE SERVER scan_params_srv FOREIGN DATA WRAPPER recording_fdw;
CREATE FOREIGN TABLE scan_params_t (key text, size bigint, v varchar(5)) SERVER scan_params_srv;
\set SHOW_CONTEXT never
SET plan_cache_mode = force_generic_plan;

-- One parameter may serve several conditions. A NULL value leaves the
-- placeholder, also after an execution with a value.
PREPARE scan_params_p(text, bigint) AS
  SELECT key FROM scan_params_t WHERE key = $1 AND size > $2 AND size <> $2;
EXPLAIN (COSTS OFF) EXECUTE scan_params_p(NULL, 3);
EXPLAIN (COSTS OFF) EXECUTE scan_params_p('a', 3);
EXPLAIN (COSTS OFF) EXECUTE scan_params_p(NULL, 4);
EXECUTE scan_params_p('b', 5);
EXECUTE scan_params_p('c', 6);

-- A varchar value converts as text; a value of a type without a cell form
-- (name, compared with the text column) leaves the placeholder.
PREPARE scan_params_v(varchar) AS SELECT key FROM scan_params_t WHERE v = $1;
EXECUTE scan_params_v('x');
PREPARE scan_params_n(name) AS SELECT key FROM scan_params_t WHERE key = $1;
EXECUTE scan_params_n('x');

-- A value of a domain type converts as the domain's base type. (The
-- domains' type OIDs depend on what ran before, so they are masked.)
CREATE DOMAIN scan_params_count AS bigint CHECK (VALUE >= 0);
CREATE DOMAIN scan_params_key AS varchar(10);
PREPARE scan_params_d(scan_params_count, scan_params_key) AS
  SELECT key FROM scan_params_t WHERE size = $1 AND key = $2;
CREATE FUNCTION pg_temp.quals_of(statement text) RETURNS SETOF text LANGUAGE plpgsql AS $$
DECLARE
    line text;
BEGIN
    FOR line IN EXECUTE 'EXPLAIN (COSTS OFF) ' || statement LOOP
        IF line ~ '^\s*Dizuvori: quals = ' THEN
            RETURN NEXT regexp_replace(line, 'type_oid: [0-9]{5,}', 'type_oid: <domain>', 'g');
        END IF;
    END LOOP;
END
$$;
SELECT pg_temp.quals_of('EXECUTE scan_params_d(2, ''dk'')');

-- A custom plan has constants, not parameters.
SET plan_cache_mode = force_custom_plan;
EXECUTE scan_params_p('d', 7);
SET plan_cache_mode = force_generic_plan;

-- PL/pgSQL variables are parameters too; their list fills each value only
-- when asked for it.
CREATE FUNCTION pg_temp.by_key(k text, min_size bigint) RETURNS SETOF text LANGUAGE plpgsql AS $$
DECLARE
    unused integer := 42;
BEGIN
    RETURN QUERY SELECT key FROM scan_params_t WHERE key = k AND size >= min_size;
END
$$;
SELECT * FROM pg_temp.by_key('e', 8);
SELECT * FROM pg_temp.by_key('f', 9);

-- A value computed during execution (a sub-select's result, an outer
-- reference) is not described: when the scan starts it is not known yet, or
-- changes between rescans. Such queries run with or without a parameter list.
CREATE FUNCTION pg_temp.by_subselect(k text) RETURNS SETOF text LANGUAGE plpgsql AS $$
BEGIN
    RETURN QUERY SELECT key FROM scan_params_t WHERE key = (SELECT k) AND size = 1;
END
$$;
SELECT * FROM pg_temp.by_subselect('g');
SELECT x, (SELECT count(*) FROM scan_params_t WHERE size = x) FROM (VALUES (1), (2)) v(x);

DEALLOCATE ALL;
DROP DOMAIN scan_params_count, scan_params_key;
DROP SERVER scan_params_srv CASCADE;
DROP EXTENSION ostrel_test;
DROP EXTENSION ostrel;
