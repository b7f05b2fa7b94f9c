-- UPDATE and DELETE in the shapes users write, through the recording
-- wrapper (a scan yields the rows of test_rows): the row identifier the
-- wrapper receives, and for UPDATE exactly the table's assigned columns
-- under the table's own names, whether the statement names the table, a
-- partitioned or inheritance parent, or a view that renames columns. An
-- UPDATE that would give a row a new identifier, by assignment or in a
-- trigger, is refused when it reaches that row: the wrapper could not be
-- handed the change, and the row must not be counted as updated.
CREATE EXTENSION ostrel_test;
CREATE SERVER shp_srv FOREIGN DATA WRAPPER recording_fdw;
\set SHOW_CONTEXT never

-- A row identifier named like the executor's own junk columns: "wholerow"
-- (the old row of a foreign-table UPDATE) and "wholerow1" (the row of a
-- joined foreign table that the statement carries along, as here shp_other).
CREATE FOREIGN TABLE shp_junk (wholerow integer, wholerow1 integer, note text) SERVER shp_srv
  OPTIONS (rowid_column 'wholerow', test_rows E'(1,11,x)\n(2,12,y)');
CREATE FOREIGN TABLE shp_other (id integer, note text) SERVER shp_srv
  OPTIONS (test_rows E'(11,joined)');
UPDATE shp_junk SET note = 'n', wholerow1 = wholerow1 + 1;
DELETE FROM shp_junk WHERE note = 'x';
UPDATE shp_junk j SET note = o.note FROM shp_other o WHERE o.id = j.wholerow1;
ALTER FOREIGN TABLE shp_junk OPTIONS (SET rowid_column 'wholerow1');
UPDATE shp_junk j SET note = o.note FROM shp_other o WHERE o.id = j.wholerow1;
DELETE FROM shp_junk j USING shp_other o WHERE o.id = j.wholerow1;

-- A partitioned table whose foreign partitions keep the row identifier in
-- different places: shp_p1 at attribute 1; shp_p2 at attribute 2 (a column
-- dropped before it); shp_p3 has its columns in another order and uses tag
-- (text, also attribute 2) as identifier, so an UPDATE that changes tag is
-- refused at shp_p3's row; shp_p4 is laid out like shp_p1; shp_p5 is an
-- ordinary table. A foreign partition updates its rows in place (the server
-- moves no row out of it), so a new partition key that is the identifier is
-- refused as well.
CREATE TABLE shp_parent (id integer, tag text, n integer) PARTITION BY LIST (id);
CREATE FOREIGN TABLE shp_p1 PARTITION OF shp_parent FOR VALUES IN (1) SERVER shp_srv
  OPTIONS (rowid_column 'id', test_rows E'(1,a,10)');
CREATE FOREIGN TABLE shp_p2 (gone integer, id integer, tag text, n integer) SERVER shp_srv
  OPTIONS (rowid_column 'id', test_rows E'(2,b,20)');
ALTER FOREIGN TABLE shp_p2 DROP COLUMN gone;
ALTER TABLE shp_parent ATTACH PARTITION shp_p2 FOR VALUES IN (2);
CREATE FOREIGN TABLE shp_p3 (n integer, tag text, id integer) SERVER shp_srv
  OPTIONS (rowid_column 'tag', test_rows E'(30,c,3)');
ALTER TABLE shp_parent ATTACH PARTITION shp_p3 FOR VALUES IN (3);
CREATE FOREIGN TABLE shp_p4 PARTITION OF shp_parent FOR VALUES IN (4) SERVER shp_srv
  OPTIONS (rowid_column 'id', test_rows E'(4,d,40)');
CREATE TABLE shp_p5 PARTITION OF shp_parent FOR VALUES IN (5);
INSERT INTO shp_p5 VALUES (5, 'e', 50);

-- A foreign table with a stored generated column and a BEFORE UPDATE
-- trigger that changes an assigned column: the wrapper receives the new
-- row's values of the assigned columns, after the trigger.
CREATE FOREIGN TABLE shp_rv (id integer, tag text, note text, g integer GENERATED ALWAYS AS (id * 2) STORED)
  SERVER shp_srv OPTIONS (rowid_column 'id', test_rows E'(7,t,n,14)');
CREATE VIEW shp_rename (ident, label, remark) AS SELECT id, tag, note FROM shp_rv;
CREATE VIEW shp_swap (id, note, tag) AS SELECT id, tag, note FROM shp_rv;
CREATE VIEW shp_subset AS SELECT note AS tag, id FROM shp_rv WHERE id > 0;
CREATE VIEW shp_parent_view (ident, label, amount) AS SELECT id, tag, n FROM shp_parent;
CREATE TABLE shp_inh (id integer, tag text);
CREATE FOREIGN TABLE shp_inh_child (extra text) INHERITS (shp_inh) SERVER shp_srv
  OPTIONS (rowid_column 'id', test_rows E'(8,h,x)');
CREATE FUNCTION pg_temp.shp_upper_tag() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    NEW.tag := upper(NEW.tag);
    RETURN NEW;
END $$;
CREATE FUNCTION pg_temp.shp_bump_id() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    NEW.id := NEW.id + 1;
    RETURN NEW;
END $$;

-- Runs each statement after a NOTICE naming its shape, so the wrapper's
-- reports below each name line belong to that statement; an error is shown
-- in its place and the next shape runs.
CREATE FUNCTION pg_temp.run(shape text, statement text) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
    RAISE NOTICE '-- %: %', shape, statement;
    EXECUTE statement;
EXCEPTION WHEN OTHERS THEN
    RAISE NOTICE '   error %: %', SQLSTATE, SQLERRM;
END $$;
SET plan_cache_mode = force_generic_plan;
PREPARE shp_generic(integer) AS UPDATE shp_parent SET tag = 'g', n = -n WHERE id = $1;
PREPARE shp_generic_delete(integer) AS DELETE FROM shp_parent WHERE id = $1;
-- The generic plan holds every partition; the executor prunes all but one.
EXPLAIN (COSTS OFF) EXECUTE shp_generic(2);

SELECT pg_temp.run(shape, statement) FROM (VALUES
    (1, 'table', 'UPDATE shp_rv SET note = ''x'', tag = ''y'''),
    (2, 'table, identifier changed too', 'UPDATE shp_rv SET id = id + 1, note = ''z'''),
    (3, 'table, identifier assigned its own value', 'UPDATE shp_rv SET id = id, note = ''z'''),
    (4, 'table, multiple assignment', 'UPDATE shp_rv SET (note, tag) = (SELECT ''m1'', ''m2'')'),
    (5, 'view renaming columns', 'UPDATE shp_rename SET label = ''x'''),
    (6, 'view renaming columns, two assigned', 'UPDATE shp_rename SET remark = ''r'', label = ''l'''),
    (7, 'view renaming columns, identifier changed', 'UPDATE shp_rename SET ident = 8'),
    (8, 'view swapping names', 'UPDATE shp_swap SET note = ''x'''),
    (9, 'view swapping names, both assigned', 'UPDATE shp_swap SET note = ''to tag'', tag = ''to note'''),
    (10, 'view with a subset, renamed', 'UPDATE shp_subset SET tag = ''s'''),
    (11, 'partitioned parent', 'UPDATE shp_parent SET n = n + 1'),
    (12, 'partitioned parent, identifier of shp_p3 changed', 'UPDATE shp_parent SET tag = ''x'', n = n + 1'),
    (13, 'partitioned parent, one partition', 'UPDATE shp_parent SET n = 0 WHERE id = 3'),
    (14, 'partitioned parent, partition key changed', 'UPDATE shp_parent SET id = 15 WHERE id = 1'),
    (15, 'partitioned parent, row would move', 'UPDATE shp_parent SET id = 5 WHERE id = 4'),
    (16, 'partitioned parent, partition key kept', 'UPDATE shp_parent SET id = id, n = 0 WHERE id = 2'),
    (17, 'generic plan pruned at run time', 'EXECUTE shp_generic(2)'),
    (18, 'generic plan pruned at run time', 'EXECUTE shp_generic(3)'),
    (19, 'view over the partitioned parent', 'UPDATE shp_parent_view SET amount = 1, label = ''v'''),
    (20, 'inheritance parent', 'UPDATE shp_inh SET tag = ''i'''),
    (21, 'partitioned parent', 'DELETE FROM shp_parent'),
    (22, 'generic plan pruned at run time', 'EXECUTE shp_generic_delete(2)'),
    (23, 'view swapping names', 'DELETE FROM shp_swap WHERE tag = ''n'''),
    (24, 'inheritance parent', 'DELETE FROM shp_inh')
  ) AS c(ord, shape, statement)
 ORDER BY ord;

CREATE TRIGGER shp_upper BEFORE UPDATE ON shp_rv FOR EACH ROW EXECUTE FUNCTION pg_temp.shp_upper_tag();
SELECT pg_temp.run('table with a BEFORE UPDATE trigger', 'UPDATE shp_rv SET tag = ''lower''');
SELECT pg_temp.run('view with a BEFORE UPDATE trigger on the table', 'UPDATE shp_swap SET note = ''lower''');
DROP TRIGGER shp_upper ON shp_rv;
CREATE TRIGGER shp_bump BEFORE UPDATE ON shp_rv FOR EACH ROW EXECUTE FUNCTION pg_temp.shp_bump_id();
SELECT pg_temp.run('table with a BEFORE UPDATE trigger that changes the identifier', 'UPDATE shp_rv SET note = ''t''');
DROP TRIGGER shp_bump ON shp_rv;
-- A BEFORE UPDATE trigger that sets a column the statement does not assign:
-- the wrapper receives that column too when the trigger changed its value
-- (also to NULL), in the table's order, and only the assigned ones when it
-- left the value as it was; the generated column is never among them.
CREATE FUNCTION pg_temp.shp_note_from_tag() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    NEW.note := CASE NEW.tag WHEN 'keep' THEN OLD.note WHEN 'clear' THEN NULL ELSE 'note of ' || NEW.tag END;
    RETURN NEW;
END $$;
CREATE TRIGGER shp_note BEFORE UPDATE ON shp_rv FOR EACH ROW EXECUTE FUNCTION pg_temp.shp_note_from_tag();
SELECT pg_temp.run(shape, statement) FROM (VALUES
    (1, 'trigger changes an unassigned column', 'UPDATE shp_rv SET tag = ''x'''),
    (2, 'trigger keeps it', 'UPDATE shp_rv SET tag = ''keep'''),
    (3, 'trigger sets it to NULL', 'UPDATE shp_rv SET tag = ''clear'''),
    (4, 'trigger overrides the assigned value', 'UPDATE shp_rv SET note = ''mine'', tag = ''y'''),
    (5, 'view renaming columns', 'UPDATE shp_rename SET label = ''z''')
  ) AS c(ord, shape, statement)
 ORDER BY ord;
DROP TRIGGER shp_note ON shp_rv;
RESET plan_cache_mode;
DEALLOCATE shp_generic;
DEALLOCATE shp_generic_delete;

DROP VIEW shp_parent_view;
DROP TABLE shp_parent;
DROP TABLE shp_inh CASCADE;
DROP SERVER shp_srv CASCADE;
DROP EXTENSION ostrel_test;
