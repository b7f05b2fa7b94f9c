-- Object-store locations (server option storage_access 's3') against the
-- local S3 server: objects written through a table appear at commit, a
-- listing shows them whatever the plan, the query's conditions shrink the
-- listing, bodies are read only when needed, and the endpoint, the
-- credentials and the key rules are checked.
\set VERBOSITY default
\getenv endpoint S3_ENDPOINT
\getenv key_id AWS_ACCESS_KEY_ID
\getenv secret AWS_SECRET_ACCESS_KEY
\getenv bucket S3_BUCKET
\set url 's3://' :bucket '/objects'
CREATE EXTENSION ostrel;
SET ostrel.allowed_s3_endpoints = :'endpoint';
SELECT ostrel.create_storage_location_with_foreign_table('store', :'url',
         json_build_object('storage_access', 's3', 'endpoint', :'endpoint', 'region', 'default'),
         json_build_object('access_key_id', :'key_id', 'secret_access_key', :'secret'));
ALTER FOREIGN TABLE store_ft OPTIONS (ADD rowid_column 'key');

-- The objects listed and requests made by a statement, from EXPLAIN ANALYZE.
CREATE FUNCTION requests(query text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  line text;
  found text := '';
BEGIN
  FOR line IN EXECUTE 'EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF, BUFFERS OFF) ' || query LOOP
    IF line ~ '(objects listed|requests) = ' THEN
      found := found || CASE WHEN found = '' THEN '' ELSE ', ' END || substring(line from '(?:objects listed|requests) = \d+');
    END IF;
  END LOOP;
  RETURN found;
END $$;

SELECT count(*) FROM store_ft;

-- Written in a transaction: nothing shows before the commit.
BEGIN;
INSERT INTO store_ft (key, body) VALUES
  ('a.txt', 'alpha'), ('a/b', 'ab'), ('a/c/d', 'acd'), ('a-', 'dash'), ('a0', 'zero'),
  ('b/x', 'bx'), ('B', 'upper'), ('sp ace+plus', 'space'), ('ünï', 'utf8'), ('x?y#z%41', 'query');
SELECT count(*) FROM store_ft;
COMMIT;
SELECT key, size, convert_from(body, 'UTF8') AS body FROM store_ft ORDER BY key COLLATE "C";

-- The same rows in a plain table, to compare each condition's result with.
CREATE TEMP TABLE copy AS SELECT key, size, last_modified FROM store_ft;
SELECT count(*) AS same_times
  FROM copy c JOIN store_ft s ON s.key = c.key AND s.last_modified = c.last_modified;

-- Each condition: the same keys as the plain table, and the requests made.
CREATE TEMP TABLE conditions (cond text);
INSERT INTO conditions VALUES
  ('key = ''a/b'''), ('key = ''missing'''), ('key IN (''a0'', ''B'', ''nope'')'),
  ('key LIKE ''a/%'''), ('key ^@ ''a/c'''), ('key > ''a0'' COLLATE "C"'), ('key < ''a/'' COLLATE "C"'),
  ('key >= ''a/b'' COLLATE "C" AND key <= ''a0'' COLLATE "C"'), ('size = 4'), ('key LIKE ''%x''');
DO $$
DECLARE
  c text;
  got text;
  want text;
BEGIN
  FOR c IN SELECT cond FROM conditions LOOP
    EXECUTE format('SELECT string_agg(key, '','' ORDER BY key COLLATE "C") FROM store_ft WHERE %s', c) INTO got;
    EXECUTE format('SELECT string_agg(key, '','' ORDER BY key COLLATE "C") FROM copy WHERE %s', c) INTO want;
    RAISE NOTICE '% | % | %', c, CASE WHEN got IS NOT DISTINCT FROM want THEN 'same' ELSE 'DIFFERENT: ' || coalesce(got, '') END,
      requests(format('SELECT key FROM store_ft WHERE %s', c));
  END LOOP;
END $$;

-- ORDER BY key LIMIT stops the listing early; a generic plan too.
SELECT key FROM store_ft ORDER BY key COLLATE "C" LIMIT 2;
SELECT requests('SELECT key FROM store_ft ORDER BY key COLLATE "C" LIMIT 2');
PREPARE one(text) AS SELECT key, convert_from(body, 'UTF8') FROM store_ft WHERE key = $1;
SET plan_cache_mode = force_generic_plan;
EXECUTE one('b/x');
EXECUTE one('nope');
RESET plan_cache_mode;

-- Bodies are fetched only for the rows returned when the query needs them.
SELECT requests('SELECT key, size FROM store_ft');
SELECT requests('SELECT body FROM store_ft WHERE key = ''a.txt''');

-- UPDATE changes bodies, DELETE removes objects; both at commit.
UPDATE store_ft SET body = 'ALPHA' WHERE key = 'a.txt';
DELETE FROM store_ft WHERE key LIKE 'a/%';
SELECT key, convert_from(body, 'UTF8') AS body FROM store_ft WHERE key ^@ 'a' ORDER BY key COLLATE "C";

-- Keys that could leave the prefix, and what a table's columns may be.
\set VERBOSITY terse
INSERT INTO store_ft (key, body) VALUES ('../x', 'no');
INSERT INTO store_ft (key, body) VALUES ('a/../b', 'no');
INSERT INTO store_ft (key, body) VALUES ('/abs', 'no');
INSERT INTO store_ft (key, body) VALUES ('a//b', 'no');
INSERT INTO store_ft (key, body) VALUES (NULL, 'no');
UPDATE store_ft SET size = 1 WHERE key = 'B';
CREATE FOREIGN TABLE badtype (key char(4), body bytea) SERVER store OPTIONS (rowid_column 'key');
INSERT INTO badtype VALUES ('k', 'v');
\set VERBOSITY default

-- Clean up.
DELETE FROM store_ft;
SELECT count(*) FROM store_ft;

DROP EXTENSION ostrel CASCADE;
