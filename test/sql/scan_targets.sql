-- Target columns ("tgts"): the columns a query reads from the foreign table,
-- output columns first in target order, then columns only its conditions
-- use, each once; whole-row references left out silently, generated columns
-- with a warning, system columns kept with their wrapped-around numbers.
CREATE EXTENSION ostrel;
CREATE SERVER scan_targets_srv FOREIGN DATA WRAPPER ostrel_fdw;
CREATE FOREIGN TABLE scan_targets_t (
    a integer,
    b text,
    c integer,
    g integer GENERATED ALWAYS AS (a * 2) STORED
) SERVER scan_targets_srv;

-- The "tgts" lines of a query's plan, one per scan of the table.
CREATE FUNCTION pg_temp.tgts(query text) RETURNS SETOF text LANGUAGE plpgsql AS $$
DECLARE
    line text;
BEGIN
    FOR line IN EXECUTE 'EXPLAIN (COSTS OFF) ' || query LOOP
        IF line ~ '^\s*Dizuvori: tgts = ' THEN
            RETURN NEXT substring(line FROM 'tgts = (.*)$');
        END IF;
    END LOOP;
END
$$;
\set SHOW_CONTEXT never

SELECT q AS query, pg_temp.tgts(q) AS tgts
  FROM unnest(ARRAY[
    'SELECT b, a FROM scan_targets_t WHERE c = 1',
    'SELECT a FROM scan_targets_t WHERE a > 0',
    'SELECT upper(b) || c FROM scan_targets_t',
    'SELECT count(*) FROM scan_targets_t',
    'SELECT sum(c) FROM scan_targets_t',
    'SELECT tableoid, a FROM scan_targets_t',
    'SELECT ctid FROM scan_targets_t',
    'SELECT t FROM scan_targets_t t',
    'SELECT count(t) FROM scan_targets_t t',
    -- each scan of a join gets the columns it supplies
    'SELECT x.a FROM scan_targets_t x JOIN scan_targets_t y ON x.b = y.b'
  ]) AS q;

-- A generated column is left out with a warning, once per reference at
-- every planning.
SELECT pg_temp.tgts('SELECT g FROM scan_targets_t');
SELECT pg_temp.tgts('SELECT a FROM scan_targets_t WHERE g > 1');
EXPLAIN (COSTS OFF) SELECT g, g + 1 FROM scan_targets_t;

DROP SERVER scan_targets_srv CASCADE;
DROP EXTENSION ostrel;
