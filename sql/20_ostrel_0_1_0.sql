-- ostrel install script, block ostrel_0_1_0: the storage-location catalog.

CREATE FOREIGN DATA WRAPPER ostrel_fdw HANDLER ostrel.storage_fdw_handler;

-- One row at most (id_is_one): the name of the default storage location.
CREATE TABLE IF NOT EXISTS ostrel.config (
	id smallint PRIMARY KEY DEFAULT 1,
	default_storage_location text,
	CONSTRAINT id_is_one CHECK (id = 1)
);

INSERT INTO ostrel.config (default_storage_location) VALUES (NULL);

CREATE OR REPLACE FUNCTION ostrel.get_default_storage_location()
RETURNS TABLE (default_storage_location text)
LANGUAGE plpgsql
AS $$
BEGIN
	RETURN QUERY
		SELECT c.default_storage_location
		FROM ostrel.config AS c
		WHERE c.id = 1;
END;
$$;

-- The name may be any foreign server, not only one of ostrel_fdw.
CREATE OR REPLACE FUNCTION ostrel.set_default_storage_location(storage_location_name text)
RETURNS text
LANGUAGE plpgsql
AS $$
BEGIN
	IF EXISTS (SELECT 1 FROM ostrel.get_storage_location(storage_location_name)) THEN
		UPDATE ostrel.config SET default_storage_location = storage_location_name WHERE id = 1;
		RETURN storage_location_name;
	END IF;
	RAISE EXCEPTION 'Storage location "%" does not exist', storage_location_name;
END;
$$;

-- Option strings are name=value; the value read back is the text between the
-- first and the second "=", as every reader of the catalog here splits them.
CREATE OR REPLACE FUNCTION ostrel.list_storage_locations()
RETURNS TABLE (name text, url text, msl_id uuid, options json, credentials json)
LANGUAGE plpgsql
AS $$
BEGIN
	RETURN QUERY
		SELECT
			s.srvname::text,
			(SELECT split_part(o.opt, '=', 2)
			 FROM unnest(s.srvoptions) WITH ORDINALITY AS o(opt, n)
			 WHERE o.opt LIKE 'url=%'
			 ORDER BY o.n LIMIT 1),
			(SELECT split_part(o.opt, '=', 2)
			 FROM unnest(s.srvoptions) WITH ORDINALITY AS o(opt, n)
			 WHERE o.opt LIKE 'msl_id=%'
			 ORDER BY o.n LIMIT 1)::uuid,
			(SELECT jsonb_object_agg(split_part(o.opt, '=', 1), split_part(o.opt, '=', 2))::json
			 FROM unnest(s.srvoptions) AS o(opt)
			 WHERE o.opt NOT LIKE 'url=%' AND o.opt NOT LIKE 'msl_id=%'),
			-- pg_user_mappings hides the options the caller may not see.
			(SELECT jsonb_object_agg(split_part(o.opt, '=', 1), split_part(o.opt, '=', 2))::json
			 FROM pg_user_mappings AS um
			 CROSS JOIN LATERAL unnest(um.umoptions) AS o(opt)
			 WHERE um.srvid = s.oid)
		FROM pg_foreign_server AS s
		JOIN pg_foreign_data_wrapper AS w ON w.oid = s.srvfdw
		WHERE w.fdwname = 'ostrel_fdw'
		ORDER BY s.srvname;
END;
$$;

CREATE OR REPLACE FUNCTION ostrel.create_foreign_table(table_name text, server_name text)
RETURNS text
LANGUAGE plpgsql
AS $$
DECLARE
	target_schema text;
	target_relation text;
BEGIN
	SELECT r.schema_name, r.relation INTO target_schema, target_relation
	FROM ostrel.relation_with_schema(table_name) AS r;
	EXECUTE format('CREATE FOREIGN TABLE %I.%I ('
	               'key text, size bigint, last_modified timestamptz, body bytea'
	               ') SERVER %I OPTIONS (path ''/'')',
	               target_schema, target_relation, server_name);
	RETURN table_name;
END;
$$;

-- Turns the keys of a JSON object into the body of an OPTIONS (...) clause:
-- "name 'value', name 'value'" in jsonb key order, or '' when there is no key.
-- A key reaches the statement only as a quoted identifier, folded first the
-- way the server folds an unquoted name (parse_ident applies the server's own
-- folding), so a key that is a valid unquoted option name yields the same
-- option it always did and any other key is refused instead of becoming SQL.
-- A JSON null value is refused: it cannot be stored as an option value.
CREATE OR REPLACE FUNCTION ostrel._option_list(entries json, list_name text)
RETURNS text
LANGUAGE plpgsql
AS $$
DECLARE
	doc jsonb := entries::jsonb;
	entry_key text;
	entry_value text;
	clause text := '';
BEGIN
	IF doc IS NULL THEN
		RETURN clause;
	END IF;
	FOR entry_key IN SELECT jsonb_object_keys(doc) LOOP
		-- The server lexer's identifier: a letter, underscore or non-ASCII
		-- character, then those, digits or "$". Every keyword has this shape
		-- and is accepted as an option name, so keywords need no exception.
		IF entry_key !~ E'^([A-Za-z_]|[^\\x01-\\x7f])([A-Za-z_0-9$]|[^\\x01-\\x7f])*$' THEN
			RAISE EXCEPTION 'invalid key "%" in %: not a valid option name', entry_key, list_name
				USING ERRCODE = 'invalid_name',
				      HINT = 'An option name starts with a letter or an underscore and continues with letters, digits, underscores or dollar signs.';
		END IF;
		entry_value := doc ->> entry_key;
		IF entry_value IS NULL THEN
			RAISE EXCEPTION 'key "%" in % has a null value', entry_key, list_name
				USING ERRCODE = 'null_value_not_allowed',
				      HINT = 'Give the option a value or leave the key out.';
		END IF;
		IF clause <> '' THEN
			clause := clause || ', ';
		END IF;
		clause := clause || quote_ident((parse_ident(entry_key))[1]) || ' ' || quote_literal(entry_value);
	END LOOP;
	RETURN clause;
END;
$$;

-- Creates the server (left as it is if the name is taken) and the caller's
-- user mapping holding the credentials.
CREATE OR REPLACE FUNCTION ostrel.create_storage_location(name text, url text, msl_id uuid, options json, credentials json)
RETURNS text
LANGUAGE plpgsql
AS $$
DECLARE
	option_clause text := ostrel._option_list(options, 'options');
	credential_clause text := ostrel._option_list(credentials, 'credentials');
	managed_clause text := '';
BEGIN
	IF msl_id IS NOT NULL THEN
		managed_clause := ', msl_id ' || quote_literal(msl_id::text);
	END IF;
	IF option_clause <> '' THEN
		option_clause := ', ' || option_clause;
	END IF;
	EXECUTE format('CREATE SERVER IF NOT EXISTS %I FOREIGN DATA WRAPPER ostrel_fdw OPTIONS (url %L %s %s)',
	               name, url, managed_clause, option_clause);
	IF credential_clause <> '' THEN
		EXECUTE format('CREATE USER MAPPING IF NOT EXISTS FOR CURRENT_USER SERVER %I OPTIONS (%s)',
		               name, credential_clause);
	ELSE
		EXECUTE format('CREATE USER MAPPING IF NOT EXISTS FOR CURRENT_USER SERVER %I', name);
	END IF;
	RETURN name;
END;
$$;

-- The table is named after the location with "_ft" appended; a "." in the
-- location name therefore selects the table's schema.
CREATE OR REPLACE FUNCTION ostrel.create_storage_location_with_foreign_table(storage_location_name text, url text, msl_id uuid, options json, credentials json)
RETURNS text
LANGUAGE plpgsql
AS $$
DECLARE
	created text;
BEGIN
	created := ostrel.create_storage_location(storage_location_name, url, msl_id, options, credentials);
	PERFORM ostrel.create_foreign_table(storage_location_name || '_ft', storage_location_name);
	RETURN created;
END;
$$;

-- Matches a foreign server of that name whatever its wrapper.
CREATE OR REPLACE FUNCTION ostrel.get_storage_location(storage_location_name text)
RETURNS TABLE (name text, url text, msl_id uuid, options json, credentials json)
LANGUAGE plpgsql
AS $$
BEGIN
	RETURN QUERY
		SELECT
			s.srvname::text,
			(SELECT split_part(o.opt, '=', 2)
			 FROM unnest(s.srvoptions) WITH ORDINALITY AS o(opt, n)
			 WHERE o.opt LIKE 'url=%'
			 ORDER BY o.n LIMIT 1),
			(SELECT split_part(o.opt, '=', 2)
			 FROM unnest(s.srvoptions) WITH ORDINALITY AS o(opt, n)
			 WHERE o.opt LIKE 'msl_id=%'
			 ORDER BY o.n LIMIT 1)::uuid,
			(SELECT jsonb_object_agg(split_part(o.opt, '=', 1), split_part(o.opt, '=', 2))::json
			 FROM unnest(s.srvoptions) AS o(opt)
			 WHERE o.opt NOT LIKE 'url=%' AND o.opt NOT LIKE 'msl_id=%'),
			(SELECT jsonb_object_agg(split_part(o.opt, '=', 1), split_part(o.opt, '=', 2))::json
			 FROM pg_user_mappings AS um
			 CROSS JOIN LATERAL unnest(um.umoptions) AS o(opt)
			 WHERE um.srvname = storage_location_name)
		FROM pg_foreign_server AS s
		WHERE s.srvname = storage_location_name;
END;
$$;

-- Drops the server with everything that depends on it (every user's mapping,
-- every foreign table on it). The default location is left as it is.
CREATE OR REPLACE FUNCTION ostrel.delete_storage_location(storage_location_name text)
RETURNS void
LANGUAGE plpgsql
AS $$
BEGIN
	IF EXISTS (SELECT 1 FROM pg_foreign_server AS s WHERE s.srvname = storage_location_name) THEN
		EXECUTE format('DROP USER MAPPING IF EXISTS FOR CURRENT_USER SERVER %I', storage_location_name);
		EXECUTE format('DROP SERVER IF EXISTS %I CASCADE', storage_location_name);
	ELSE
		RAISE NOTICE 'Server "%" does not exist, skipping', storage_location_name;
	END IF;
END;
$$;

-- An update recreates the location: its foreign tables and the other users'
-- mappings go with the old server.
CREATE OR REPLACE FUNCTION ostrel.update_storage_location(name text, url text, msl_id uuid, options json, credentials json)
RETURNS text
LANGUAGE plpgsql
AS $$
BEGIN
	PERFORM ostrel.delete_storage_location(name);
	RETURN ostrel.create_storage_location(name, url, msl_id, options, credentials);
END;
$$;

CREATE OR REPLACE VIEW ostrel.v_server_options AS
	SELECT
		s.srvname::text AS srvname,
		split_part(o.opt, '=', 1) AS key,
		split_part(o.opt, '=', 2) AS value
	FROM pg_foreign_server AS s
	JOIN pg_foreign_data_wrapper AS w ON w.oid = s.srvfdw
	CROSS JOIN LATERAL unnest(s.srvoptions) AS o(opt)
	WHERE w.fdwname = 'ostrel_fdw';

CREATE OR REPLACE VIEW ostrel.v_foreign_tables AS
	SELECT
		n.nspname::text AS schema_name,
		s.srvname::text AS server_name,
		c.relname::text AS ft_name,
		ft.ftoptions
	FROM pg_foreign_table AS ft
	JOIN pg_foreign_server AS s ON s.oid = ft.ftserver
	JOIN pg_class AS c ON c.oid = ft.ftrelid
	JOIN pg_namespace AS n ON n.oid = c.relnamespace;

CREATE OR REPLACE VIEW ostrel.v_foreign_table_options AS
	SELECT
		t.schema_name,
		t.server_name,
		t.ft_name,
		split_part(o.opt, '=', 1) AS key,
		split_part(o.opt, '=', 2) AS value
	FROM ostrel.v_foreign_tables AS t
	CROSS JOIN LATERAL unnest(t.ftoptions) AS o(opt);

CREATE OR REPLACE FUNCTION ostrel.create_storage_location(name text, url text, options json DEFAULT NULL, credentials json DEFAULT NULL)
RETURNS text
LANGUAGE sql
AS $$
	SELECT ostrel.create_storage_location(
		name => $1, url => $2, msl_id => NULL, options => $3, credentials => $4);
$$;

CREATE OR REPLACE FUNCTION ostrel.create_storage_location_with_foreign_table(storage_location_name text, url text, options json DEFAULT NULL, credentials json DEFAULT NULL)
RETURNS text
LANGUAGE sql
AS $$
	SELECT ostrel.create_storage_location_with_foreign_table(
		storage_location_name => $1, url => $2, msl_id => NULL, options => $3, credentials => $4);
$$;

CREATE OR REPLACE FUNCTION ostrel.update_storage_location(name text, url text, options json DEFAULT NULL, credentials json DEFAULT NULL)
RETURNS text
LANGUAGE sql
AS $$
	SELECT ostrel.update_storage_location(
		name => $1, url => $2, msl_id => NULL, options => $3, credentials => $4);
$$;

-- Every user may create storage locations; ostrel.config and the views stay
-- readable only by their owner and superusers.
GRANT USAGE ON SCHEMA ostrel TO public;
GRANT USAGE ON FOREIGN DATA WRAPPER ostrel_fdw TO public;

-- For an existing relation: double quotes are honoured and unquoted parts
-- folded to lower case, as the server reads a name.
CREATE OR REPLACE FUNCTION ostrel.resolve_relation_schema(identifier text, OUT schema text, OUT relation text)
LANGUAGE plpgsql
AS $$
DECLARE
	target regclass := identifier::regclass;
	parts text[] := parse_ident(identifier);
BEGIN
	IF array_length(parts, 1) = 1 THEN
		SELECT n.nspname INTO schema
		FROM pg_class AS c
		JOIN pg_namespace AS n ON n.oid = c.relnamespace
		WHERE c.oid = target;
		relation := parts[1];
	ELSIF array_length(parts, 1) = 2 THEN
		schema := parts[1];
		relation := parts[2];
	ELSE
		RAISE EXCEPTION 'identifier has unexpected format. Only schema and relation name are supported.';
	END IF;
END;
$$;

-- For names of relations that need not exist yet: the raw text before the
-- first "." and between the first and the second ".", unquoted and unfolded.
CREATE OR REPLACE FUNCTION ostrel.relation_with_schema(identifier text, OUT schema_name text, OUT relation text)
LANGUAGE plpgsql
AS $$
BEGIN
	IF strpos(identifier, '.') > 0 THEN
		schema_name := split_part(identifier, '.', 1);
		relation := split_part(identifier, '.', 2);
	ELSE
		schema_name := current_schema();
		relation := identifier;
	END IF;
END;
$$;
