-- Splitting relation identifiers into schema and relation.
\set SHOW_CONTEXT never
CREATE EXTENSION ostrel;
CREATE SCHEMA "Ab";
CREATE TABLE "Ab"."Cd" (id int);
CREATE TABLE public.plain (id int);

-- resolve_relation_schema reads the name as the server does.
SELECT * FROM ostrel.resolve_relation_schema('pg_class');
SELECT * FROM ostrel.resolve_relation_schema('plain');
SELECT * FROM ostrel.resolve_relation_schema('"Ab"."Cd"');
SELECT * FROM ostrel.resolve_relation_schema('PUBLIC.Plain');
SELECT * FROM ostrel.resolve_relation_schema(current_database() || '.public.plain');
\echo :SQLSTATE
SELECT * FROM ostrel.resolve_relation_schema('regress_other_db.public.plain');
\echo :SQLSTATE
SELECT * FROM ostrel.resolve_relation_schema('no_such_relation');
\echo :SQLSTATE

-- relation_with_schema takes the raw text: no quote handling, no folding.
SELECT i AS identifier, r.*
FROM unnest(ARRAY['AB.cd', '"Ab".Cd', 'Plain', '.x', 'x.']) AS i,
     LATERAL ostrel.relation_with_schema(i) AS r;
-- A name with a second "." is refused, wherever it is: no part is dropped.
SELECT * FROM ostrel.relation_with_schema('a.b.c');
\echo :SQLSTATE
SELECT * FROM ostrel.relation_with_schema('"a.b".c');
SELECT * FROM ostrel.relation_with_schema('a..');

DROP SCHEMA "Ab" CASCADE;
DROP TABLE public.plain;
DROP EXTENSION ostrel;
-- The extension's schema was created for it but is not part of it.
DROP SCHEMA ostrel;
