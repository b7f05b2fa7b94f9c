-- Conditions ("quals"): which restriction clauses a scan describes to the
-- wrapper and how, and the warnings for the shapes it does not describe.
-- Every clause stays in the plan as a filter whatever happens here.
CREATE EXTENSION ostrel;
CREATE SERVER scan_quals_srv FOREIGN DATA WRAPPER ostrel_fdw;
CREATE FOREIGN TABLE scan_quals_t (
    a integer, b text, flag boolean, n numeric, f float8, r real, i2 smallint,
    i8 bigint, ch "char", ts timestamp, tz timestamptz, d date, iv interval,
    j jsonb, u uuid, bt bytea, v varchar(10), nm name, arr integer[], tarr text[],
    varr varchar(10)[]
) SERVER scan_quals_srv;

-- The "quals" lines of a query's plan, generic so that parameters stay
-- parameters (the address a bytea cell holds is replaced by "0x…" after
-- checking its form).
CREATE FUNCTION pg_temp.quals(query text) RETURNS SETOF text LANGUAGE plpgsql AS $$
DECLARE
    line text;
BEGIN
    FOR line IN EXECUTE 'EXPLAIN (COSTS OFF, GENERIC_PLAN) ' || query LOOP
        IF line ~ '^\s*Dizuvori: quals = ' THEN
            RETURN NEXT regexp_replace(substring(line FROM 'quals = (.*)$'),
                                       'Bytea\(0x[1-9a-f][0-9a-f]*\)', 'Bytea(0x…)', 'g');
        END IF;
    END LOOP;
END
$$;
\set SHOW_CONTEXT never

-- Described shapes: column op constant (operands exchanged with the
-- commutator when the column is on the right), boolean columns, null and
-- boolean tests, and ANY/ALL over a constant array (NULL elements dropped).
SELECT q AS query, pg_temp.quals('SELECT 1 FROM scan_quals_t WHERE ' || q) AS quals
  FROM unnest(ARRAY[
    -- in the order of the relation's restrictions: the planner puts
    -- clauses that make equivalence classes (a = 1) after the others
    'a = 1 AND b > ''x''',
    'a > 1 AND b > ''x''',
    '5 < a',
    'b ~~ ''x%''',
    'a <> 1',
    'flag',
    'NOT flag',
    'a IS NULL',
    'b IS NOT NULL',
    'flag IS TRUE',
    'flag IS NOT TRUE',
    'flag IS FALSE',
    'flag IS NOT FALSE',
    'a IN (1, 2, 3)',
    'a NOT IN (1, 2)',
    'a = ANY (''{1,NULL,3}''::integer[])',
    'a = ANY (ARRAY[]::integer[])',
    'a > ALL (''{{1,2},{3,4}}''::integer[])',
    'b = ANY (''{x,y}''::text[])',
    'v = ''x''',
    'v = ANY (''{x,y}''::varchar[])',
    'arr = ''{1,NULL}''',
    'i2 = 7',
    'i8 = 7',
    'ch = ''c''',
    'n = 1.5',
    'f = 0.1',
    'r = real ''0.1''',
    'ts = ''2000-01-02''',
    'tz = ''2000-01-01 00:00:01+00''',
    'd = ''1999-12-31''',
    'iv = ''1 day 2 months 3 seconds''',
    'j = ''{"b": 1, "a": [true, null]}''',
    'u = ''00000000-0000-0000-0000-000000000001''',
    'bt = ''\x0102''',
    'tarr = ''{"a\"b",NULL}''',
    'd = ANY (''{2000-01-01,2000-01-02}''::date[])',
    'ts = ANY (''{2000-01-01}''::timestamp[])',
    'ch = ANY (''{a,b}''::"char"[])',
    'f = ANY (''{1.5}''::float8[])',
    'r = ANY (''{1.5}''::real[])',
    'i8 = ANY (''{1,2}''::bigint[])',
    'i2 = ANY (''{1,2}''::smallint[])',
    'flag = ANY (''{true}''::boolean[])',
    'j = ANY (ARRAY[''{"a": 1}'']::jsonb[])',
    -- one coercion of an operand that changes no value is looked through,
    -- on either side: a varchar column as text, a varchar[] column as text[]
    '''x'' = v',
    'varr::text[] = ''{x}''',
    '''{x}'' = varr::text[]',
    -- shapes that are left out silently
    'a = 1 OR a = 2',
    'flag IS UNKNOWN',
    'flag IS NOT UNKNOWN',
    'NOT starts_with(b, ''x'')',
    -- a null test looks at its argument as it is, without unwrapping
    'v::text IS NULL'
  ]) AS q;

-- Shapes that are left out with a warning naming the operator or the kind of
-- clause and the columns it reads (never a constant: it may be a secret, and
-- the warning goes to the server log too):
-- two columns, an operator without commutator with the column on the right,
-- an expression instead of a column, a system column, a constant without a
-- cell form, an array type without element conversion, an array that is not
-- a constant, a value computed during execution, other clause kinds.
SELECT pg_temp.quals('SELECT 1 FROM scan_quals_t WHERE a = i2');
SELECT pg_temp.quals('SELECT 1 FROM scan_quals_t WHERE ''x'' ~~ b');
SELECT pg_temp.quals('SELECT 1 FROM scan_quals_t WHERE lower(b) = ''x''');
SELECT pg_temp.quals('SELECT 1 FROM scan_quals_t WHERE tableoid = 1');
SELECT pg_temp.quals('SELECT 1 FROM scan_quals_t WHERE nm = ''x''');
SELECT pg_temp.quals('SELECT 1 FROM scan_quals_t WHERE n = ANY (''{1.5,2.5}''::numeric[])');
SELECT pg_temp.quals('SELECT 1 FROM scan_quals_t WHERE a = ANY (ARRAY[a, 1])');
SELECT pg_temp.quals('SELECT 1 FROM scan_quals_t WHERE a = (SELECT 1)');
SELECT pg_temp.quals('SELECT 1 FROM scan_quals_t WHERE a IS DISTINCT FROM 1');
SELECT pg_temp.quals('SELECT 1 FROM scan_quals_t WHERE lower(b) = ''hunter2-password''');
SELECT pg_temp.quals('SELECT 1 FROM scan_quals_t WHERE (b, a) > (''hunter2-password'', 1)');
SELECT pg_temp.quals('SELECT 1 FROM scan_quals_t WHERE b = ANY (ARRAY[''hunter2-password'', b])');
-- Only one level of coercion is looked through, and the operands of ANY/ALL
-- are never exchanged.
SELECT pg_temp.quals('SELECT 1 FROM scan_quals_t WHERE varr::text[]::integer[] = ''{1}''');
SELECT pg_temp.quals('SELECT 1 FROM scan_quals_t WHERE 1 = ANY (arr)');
-- In the plan itself: the warning, no qual, the clause still a filter.
EXPLAIN (COSTS OFF) SELECT b FROM scan_quals_t WHERE a = i2 AND b = 'kept';

-- An operator with one operand.
CREATE FUNCTION scan_quals_positive(integer) RETURNS boolean LANGUAGE plpgsql
  IMMUTABLE AS 'BEGIN RETURN $1 > 0; END';
CREATE OPERATOR !+ (RIGHTARG = integer, FUNCTION = scan_quals_positive);
SELECT pg_temp.quals('SELECT 1 FROM scan_quals_t WHERE !+ a');
DROP OPERATOR !+ (NONE, integer);
DROP FUNCTION scan_quals_positive(integer);

-- Names and operators are read from the catalogs as they are at planning:
-- a renamed column and a commutator added later show in the next planning.
CREATE OPERATOR === (LEFTARG = integer, RIGHTARG = integer, FUNCTION = int4eq);
SELECT pg_temp.quals('SELECT 1 FROM scan_quals_t WHERE 7 === a');
ALTER OPERATOR === (integer, integer) SET (COMMUTATOR = ===);
ALTER FOREIGN TABLE scan_quals_t RENAME COLUMN a TO a_renamed;
SELECT pg_temp.quals('SELECT 1 FROM scan_quals_t WHERE 7 === a_renamed');
ALTER FOREIGN TABLE scan_quals_t RENAME COLUMN a_renamed TO a;
DROP OPERATOR === (integer, integer);

-- A parameter that stays a parameter becomes a placeholder with the
-- parameter's number and type; an array parameter is not described.
EXPLAIN (COSTS OFF, GENERIC_PLAN) SELECT 1 FROM scan_quals_t WHERE a = $1 AND $2 > b;
SELECT pg_temp.quals('SELECT 1 FROM scan_quals_t WHERE a = ANY ($1)');

-- With no restriction, no quals.
SELECT pg_temp.quals('SELECT 1 FROM scan_quals_t');

DROP SERVER scan_quals_srv CASCADE;
DROP EXTENSION ostrel;
