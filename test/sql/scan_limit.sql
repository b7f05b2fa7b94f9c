-- LIMIT and OFFSET ("limit"): handed to the scan when LIMIT is a plain
-- constant of a query without grouping or aggregates; an OFFSET that is not
-- a plain constant counts as 0.
CREATE EXTENSION ostrel;
CREATE SERVER scan_limit_srv FOREIGN DATA WRAPPER ostrel_fdw;
CREATE FOREIGN TABLE scan_limit_t (a integer, b text) SERVER scan_limit_srv;

-- The "limit" lines of a query's plan; generic, so parameters stay.
CREATE FUNCTION pg_temp.limit_of(query text) RETURNS SETOF text LANGUAGE plpgsql AS $$
DECLARE
    line text;
BEGIN
    FOR line IN EXECUTE 'EXPLAIN (COSTS OFF, GENERIC_PLAN) ' || query LOOP
        IF line ~ '^\s*Dizuvori: limit = ' THEN
            RETURN NEXT substring(line FROM 'limit = (.*)$');
        END IF;
    END LOOP;
END
$$;

SELECT q AS query, pg_temp.limit_of(q) AS "limit"
  FROM unnest(ARRAY[
    'SELECT * FROM scan_limit_t LIMIT 5 OFFSET 2',
    'SELECT * FROM scan_limit_t LIMIT 5',
    'SELECT * FROM scan_limit_t OFFSET 2',
    'SELECT * FROM scan_limit_t',
    'SELECT * FROM scan_limit_t LIMIT ALL',
    'SELECT * FROM scan_limit_t LIMIT NULL',
    'SELECT * FROM scan_limit_t LIMIT 2 + 3',
    'SELECT * FROM scan_limit_t ORDER BY a FETCH FIRST 3 ROWS WITH TIES',
    'SELECT DISTINCT b FROM scan_limit_t LIMIT 4',
    'SELECT count(*) FROM scan_limit_t LIMIT 1',
    'SELECT b FROM scan_limit_t GROUP BY b LIMIT 1',
    'SELECT * FROM scan_limit_t LIMIT $1',
    'SELECT * FROM scan_limit_t LIMIT 5 OFFSET $1',
    -- the query's limit, whatever joins lie between it and the scan
    'SELECT * FROM scan_limit_t x, scan_limit_t y WHERE x.a = y.a LIMIT 7'
  ]) AS q;

DROP SERVER scan_limit_srv CASCADE;
DROP EXTENSION ostrel;
