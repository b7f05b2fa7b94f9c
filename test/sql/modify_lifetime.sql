-- Modification states stay usable for as long as a plan can run, although
-- planning the same table again resets its modify context: statements that
-- plan two modifications of one table, kept generic plans, and plans cached
-- by PL/pgSQL. The recording wrapper shows that each plan reaches its own
-- state. (The sanitizer run of this suite catches any use after free.)
CREATE EXTENSION ostrel_test;
CREATE SERVER life_srv FOREIGN DATA WRAPPER recording_fdw;
CREATE FOREIGN TABLE life (id integer, tag text) SERVER life_srv
  OPTIONS (rowid_column 'id', test_rows E'(1,x)\n(2,y)');

-- Two modifications of one table in one statement: the second planning
-- resets the context that holds the first state before either runs.
WITH w AS (INSERT INTO life VALUES (1, 'with')) INSERT INTO life VALUES (2, 'main');
WITH w AS (INSERT INTO life VALUES (3, 'with one')),
     v AS (INSERT INTO life VALUES (4, 'with two'))
INSERT INTO life VALUES (5, 'main');
WITH d AS (DELETE FROM life WHERE id = 1) UPDATE life SET tag = 'upd' WHERE id = 2;

-- A kept generic plan runs after other modifications of the table were
-- planned, each of them resetting the context.
SET plan_cache_mode = force_generic_plan;
PREPARE ins(integer) AS INSERT INTO life VALUES ($1, 'prepared');
PREPARE upd(integer) AS UPDATE life SET tag = 'prepared' WHERE id = $1;
EXECUTE ins(10);
INSERT INTO life VALUES (11, 'in between');
UPDATE life SET tag = 'in between' WHERE id = 1;
EXECUTE ins(12);
EXECUTE upd(2);
DELETE FROM life WHERE id = 2;
EXECUTE upd(1);
EXECUTE ins(13);
DEALLOCATE ins;
DEALLOCATE upd;
RESET plan_cache_mode;

-- PL/pgSQL keeps one plan per statement; both statements of the loop plan
-- the same table, so each run of one follows a planning by the other.
CREATE FUNCTION pg_temp.loop_twice(n integer) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
    FOR i IN 1..n LOOP
        INSERT INTO life VALUES (100 + i, 'first');
        INSERT INTO life VALUES (200 + i, 'second');
        UPDATE life SET tag = 'loop ' || i WHERE id = 1;
    END LOOP;
END $$;
SELECT pg_temp.loop_twice(2);
-- Later calls reuse the cached plans after yet more plannings in between.
INSERT INTO life VALUES (0, 'top level');
SELECT pg_temp.loop_twice(1);
-- A plan cached by a function that recurses: the outer execution's state
-- stays alive while inner executions run the same plan.
CREATE FUNCTION pg_temp.nest(depth integer) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO life VALUES (depth, 'depth ' || depth);
    IF depth > 0 THEN
        PERFORM pg_temp.nest(depth - 1);
        INSERT INTO life VALUES (depth, 'after inner ' || depth);
    END IF;
END $$;
SELECT pg_temp.nest(2);

-- An error in the middle of a modification leaves nothing dangling: the
-- same cached plan runs again afterwards.
CREATE FUNCTION pg_temp.fail_at(n integer) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO life SELECT g, (10 / (n - g))::text FROM generate_series(1, 3) g;
END $$;
SELECT ostrel_test.show_error('SELECT pg_temp.fail_at(2)');
SELECT ostrel_test.show_error('SELECT pg_temp.fail_at(3)');

-- Memory stays bounded: replanning a thousand times keeps one modify
-- context for the table, holding only the latest state, and destroys every
-- other state (each owns one wrapper instance) once its plan is gone.
SELECT ostrel_test.recording_fdw_instances() AS instances_before \gset
DO $$
BEGIN
    FOR i IN 1..1000 LOOP
        EXECUTE 'EXPLAIN INSERT INTO life VALUES (1, ''x'')';
        EXECUTE 'INSERT INTO life SELECT 1, ''x'' WHERE false';
    END LOOP;
END $$;
SELECT ostrel_test.recording_fdw_instances() - :instances_before AS instances_added;
SELECT count(*) AS contexts, max(total_bytes) <= 8192 AS one_block
  FROM pg_backend_memory_contexts WHERE name = 'Dizuvori_modify_' || 'life'::regclass::oid;
-- States held by kept plans go with the plans.
PREPARE kept AS INSERT INTO life VALUES (1, 'kept');
EXECUTE kept;
SELECT ostrel_test.recording_fdw_instances() AS instances_with_plan \gset
INSERT INTO life VALUES (2, 'replanned');
SELECT ostrel_test.recording_fdw_instances() - :instances_with_plan AS after_replanning;
DEALLOCATE kept;
SELECT ostrel_test.recording_fdw_instances() - :instances_with_plan AS after_deallocate;

DROP SERVER life_srv CASCADE;
DROP EXTENSION ostrel_test;
