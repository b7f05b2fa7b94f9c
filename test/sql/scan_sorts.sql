-- Sort keys ("sorts"): the ordering a query wants from the foreign table,
-- key by key; keys that are volatile, belong to another relation or are not
-- a (relabelled) column are left out silently, and later keys still count.
CREATE EXTENSION ostrel;
CREATE SERVER scan_sorts_srv FOREIGN DATA WRAPPER ostrel_fdw;
CREATE FOREIGN TABLE scan_sorts_t (a integer, b text, c integer) SERVER scan_sorts_srv;
CREATE TABLE scan_sorts_local (x integer);

-- The "sorts" lines of a query's plan.
CREATE FUNCTION pg_temp.sorts(query text) RETURNS SETOF text LANGUAGE plpgsql AS $$
DECLARE
    line text;
BEGIN
    FOR line IN EXECUTE 'EXPLAIN (COSTS OFF) ' || query LOOP
        IF line ~ '^\s*Dizuvori: sorts = ' THEN
            RETURN NEXT substring(line FROM 'sorts = (.*)$');
        END IF;
    END LOOP;
END
$$;

SELECT q AS query, pg_temp.sorts(q) AS sorts
  FROM unnest(ARRAY[
    'SELECT * FROM scan_sorts_t',
    'SELECT * FROM scan_sorts_t ORDER BY a',
    'SELECT * FROM scan_sorts_t ORDER BY a DESC',
    'SELECT * FROM scan_sorts_t ORDER BY a DESC NULLS LAST',
    'SELECT * FROM scan_sorts_t ORDER BY a NULLS FIRST',
    'SELECT * FROM scan_sorts_t ORDER BY b',
    'SELECT * FROM scan_sorts_t ORDER BY b COLLATE "C"',
    'SELECT * FROM scan_sorts_t ORDER BY a::oid',
    'SELECT * FROM scan_sorts_t ORDER BY a + 1',
    'SELECT * FROM scan_sorts_t ORDER BY a, a + 1, c',
    'SELECT * FROM scan_sorts_t ORDER BY random()',
    'SELECT * FROM scan_sorts_t ORDER BY tableoid',
    'SELECT * FROM scan_sorts_t t ORDER BY t',
    'SELECT b, count(*) FROM scan_sorts_t GROUP BY b',
    'SELECT DISTINCT c FROM scan_sorts_t',
    'SELECT rank() OVER (ORDER BY c DESC) FROM scan_sorts_t',
    -- a key of another relation counts only through an equality with a
    -- column of this one
    'SELECT * FROM scan_sorts_t t JOIN scan_sorts_local l ON l.x > t.c ORDER BY l.x, t.b',
    'SELECT * FROM scan_sorts_t t JOIN scan_sorts_local l ON l.x = t.c ORDER BY l.x, t.b'
  ]) AS q;

DROP TABLE scan_sorts_local;
DROP SERVER scan_sorts_srv CASCADE;
DROP EXTENSION ostrel;
