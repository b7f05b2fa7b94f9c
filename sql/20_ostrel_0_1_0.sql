-- ostrel install script, block ostrel_0_1_0: the storage-location catalog.
--
-- Every function here runs in the caller's session, under the caller's
-- search_path, which anyone able to create objects in a schema on that path
-- can fill with functions, operators and types of the names used here (and
-- with exact argument types, which beat the polymorphic built-ins even when
-- pg_catalog is searched first). So:
--  * functions whose work does not depend on the caller's path pin it
--    (SET search_path = pg_catalog, pg_temp);
--  * the others resolve the caller's own names against the caller's path
--    (unqualified table names, current_schema(), regclass, the object names
--    in the notices of DROP ... CASCADE) and therefore name every function,
--    operator, type and relation they use with its schema;
--  * every call between the extension's own functions is schema-qualified
--    with typed arguments.
--
-- Calls that change a location take a transaction-level advisory lock on
-- its name first (ostrel._lock_location), so that concurrent calls on one
-- name run one after the other.
--
-- Option strings are name=value. Every reader here takes the name as the
-- text before the first "=" and the value as all the text after it (a value
-- may hold "=" itself: a url's query, base64 padding).

-- The validator refuses, when a server is created or altered, a value that
-- would make the catalog functions fail when they read it back: a server's
-- msl_id must be a uuid. Every other option is accepted as written.
CREATE FOREIGN DATA WRAPPER ostrel_fdw HANDLER ostrel.storage_fdw_handler
	VALIDATOR ostrel.storage_fdw_validator;

-- One row at most (id_is_one): the name of the default storage location.
CREATE TABLE IF NOT EXISTS ostrel.config (
	id smallint PRIMARY KEY DEFAULT 1,
	default_storage_location text,
	CONSTRAINT id_is_one CHECK (id = 1)
);

INSERT INTO ostrel.config (default_storage_location) VALUES (NULL);

-- An inserted row whose id exists replaces that row's default instead of
-- failing. Restoring a dump loads the dumped row after CREATE EXTENSION has
-- seeded the table; this makes the dumped default win.
CREATE OR REPLACE FUNCTION ostrel._config_insert_replaces()
RETURNS trigger
LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
	UPDATE ostrel.config AS c
	SET default_storage_location = NEW.default_storage_location
	WHERE c.id = NEW.id;
	IF FOUND THEN
		RETURN NULL;
	END IF;
	RETURN NEW;
END;
$$;

CREATE TRIGGER config_insert_replaces BEFORE INSERT ON ostrel.config
	FOR EACH ROW EXECUTE FUNCTION ostrel._config_insert_replaces();

-- A dump carries the default location when one is set.
SELECT pg_catalog.pg_extension_config_dump('ostrel.config', 'WHERE default_storage_location IS NOT NULL');

-- Refuses a name that the server would truncate to its identifier length
-- (63 bytes in a standard build): the truncated name would address another
-- object than the one the caller named. NULL passes; the callers keep their
-- own handling of it.
CREATE OR REPLACE FUNCTION ostrel._check_name_length(identifier text, kind text)
RETURNS void
LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
	max_bytes integer := pg_catalog.current_setting('max_identifier_length')::integer;
BEGIN
	IF pg_catalog.octet_length(identifier) > max_bytes THEN
		RAISE EXCEPTION '% name "%" is longer than % bytes', kind, identifier, max_bytes
			USING ERRCODE = 'name_too_long',
			      DETAIL = pg_catalog.format('The name has %s bytes; the server would truncate it.',
			                                 pg_catalog.octet_length(identifier)),
			      HINT = 'Choose a shorter name.';
	END IF;
END;
$$;

-- Serialises the calls that change or depend on one location name: a
-- transaction-level advisory lock whose two keys are the halves of a 64-bit
-- hash of the name's bytes (seeded with 0x6f737472, "ostr", so that the keys
-- are not those of another user's hash of the same text). Any role may take
-- advisory locks, but one that holds some blocks only the names whose keys
-- it holds: the key space cannot be exhausted, and two names share a key
-- only by a 64-bit collision, so unrelated names neither wait for each other
-- nor deadlock. The price: a transaction holds one lock per name it changes
-- until it ends, so one that creates thousands of locations needs as many
-- entries of the server's shared lock table (sized by
-- max_locks_per_transaction), as dropping that many servers does anyway.
CREATE OR REPLACE FUNCTION ostrel._lock_location(storage_location_name text)
RETURNS void
LANGUAGE sql
SET search_path = pg_catalog, pg_temp
AS $$
	SELECT pg_catalog.pg_advisory_xact_lock((k.h >> 32)::integer, ((k.h & 4294967295) - 2147483648)::integer)
	FROM (SELECT pg_catalog.hashtextextended($1 COLLATE pg_catalog."C", 1869837426) AS h) AS k;
$$;

CREATE OR REPLACE FUNCTION ostrel.get_default_storage_location()
RETURNS TABLE (default_storage_location text)
LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
	RETURN QUERY
		SELECT c.default_storage_location
		FROM ostrel.config AS c
		WHERE c.id = 1;
END;
$$;

-- The name may be any foreign server, not only one of ostrel_fdw. A missing
-- configuration row is created.
CREATE OR REPLACE FUNCTION ostrel.set_default_storage_location(storage_location_name text)
RETURNS text
LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
	PERFORM ostrel._check_name_length(storage_location_name, 'storage location'::text);
	PERFORM ostrel._lock_location(storage_location_name);
	IF EXISTS (SELECT 1 FROM ostrel.get_storage_location(storage_location_name)) THEN
		INSERT INTO ostrel.config AS c (id, default_storage_location)
		VALUES (1, storage_location_name)
		ON CONFLICT (id) DO UPDATE SET default_storage_location = EXCLUDED.default_storage_location;
		RETURN storage_location_name;
	END IF;
	RAISE EXCEPTION 'Storage location "%" does not exist', storage_location_name;
END;
$$;

-- A key is matched exactly. An msl_id that is no uuid (one stored while the
-- wrapper had no validator) reads as NULL: one such server must not make the
-- listing fail for everybody; its text stays in v_server_options.
-- One pass over the servers and one over the user mappings, whatever the
-- number of locations.
CREATE OR REPLACE FUNCTION ostrel.list_storage_locations()
RETURNS TABLE (name text, url text, msl_id uuid, options json, credentials json)
LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
	RETURN QUERY
		WITH mapping_options AS MATERIALIZED (
			-- pg_user_mappings hides the options the caller may not see.
			SELECT um.srvid,
			       pg_catalog.jsonb_object_agg(pg_catalog.split_part(o.opt, '=', 1),
			                                   pg_catalog.substr(o.opt, pg_catalog.length(pg_catalog.split_part(o.opt, '=', 1)) + 2))::json AS options
			FROM pg_catalog.pg_user_mappings AS um
			CROSS JOIN LATERAL pg_catalog.unnest(um.umoptions) AS o(opt)
			GROUP BY um.srvid
		)
		SELECT
			s.srvname::text,
			so.url,
			CASE WHEN pg_catalog.pg_input_is_valid(so.msl_id, 'pg_catalog.uuid') THEN so.msl_id::uuid END,
			so.options,
			mo.options
		FROM pg_catalog.pg_foreign_server AS s
		JOIN pg_catalog.pg_foreign_data_wrapper AS w ON w.oid = s.srvfdw
		CROSS JOIN LATERAL (
			SELECT pg_catalog.max(kv.v) FILTER (WHERE kv.k = 'url') AS url,
			       pg_catalog.max(kv.v) FILTER (WHERE kv.k = 'msl_id') AS msl_id,
			       pg_catalog.jsonb_object_agg(kv.k, kv.v)
			           FILTER (WHERE kv.k <> 'url' AND kv.k <> 'msl_id')::json AS options
			FROM pg_catalog.unnest(s.srvoptions) AS o(opt),
			     LATERAL (SELECT pg_catalog.split_part(o.opt, '=', 1) AS k,
			                     pg_catalog.substr(o.opt, pg_catalog.length(pg_catalog.split_part(o.opt, '=', 1)) + 2) AS v) AS kv
		) AS so
		LEFT JOIN mapping_options AS mo ON mo.srvid = s.oid
		WHERE w.fdwname = 'ostrel_fdw'
		ORDER BY s.srvname;
END;
$$;

-- Resolves an unqualified table name against the caller's current schema,
-- so it names everything it uses with its schema instead of pinning the
-- search path. The server's name is locked like a location's: a concurrent
-- delete of the server waits for the table, or the table for the delete.
CREATE OR REPLACE FUNCTION ostrel.create_foreign_table(table_name text, server_name text)
RETURNS text
LANGUAGE plpgsql
AS $$
DECLARE
	target_schema pg_catalog.text;
	target_relation pg_catalog.text;
BEGIN
	SELECT r.schema_name, r.relation INTO target_schema, target_relation
	FROM ostrel.relation_with_schema(table_name) AS r;
	PERFORM ostrel._check_name_length(server_name, 'server'::pg_catalog.text);
	PERFORM ostrel._lock_location(server_name);
	EXECUTE pg_catalog.format('CREATE FOREIGN TABLE %I.%I ('
	               'key pg_catalog.text, size pg_catalog.int8, '
	               'last_modified pg_catalog.timestamptz, body pg_catalog.bytea'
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
SET search_path = pg_catalog, pg_temp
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
	FOR entry_key IN SELECT pg_catalog.jsonb_object_keys(doc) LOOP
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
		clause := clause || pg_catalog.quote_ident((pg_catalog.parse_ident(entry_key))[1])
		          || ' ' || pg_catalog.quote_literal(entry_value);
	END LOOP;
	RETURN clause;
END;
$$;

-- Creates the server (left as it is if the name is taken by a location) and
-- the caller's user mapping holding the credentials. A server of another
-- wrapper is not a location and is refused; a location kept with another
-- url than the one asked for is reported with a warning.
--
-- An existing location takes the caller's credentials only when the caller
-- acts as its owner: is the owner or has the owner's privileges through
-- inherited role membership, as the server requires of whoever alters or
-- drops it. Anyone else who could alter its url could send the credentials
-- wherever they liked. Being a superuser does not count here: a superuser's
-- credentials are the last that should go to a server another role set up.
CREATE OR REPLACE FUNCTION ostrel.create_storage_location(name text, url text, msl_id uuid, options json, credentials json)
RETURNS text
LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
	option_clause text;
	credential_clause text;
	managed_clause text := '';
	mapping_statement text;
	server_seen boolean;
	existing_wrapper text;
	existing_owner oid;
	existing_url text;
	acts_as_owner boolean;
	err_state text;
	err_message text;
	err_detail text;
	err_hint text;
BEGIN
	PERFORM ostrel._check_name_length(name, 'storage location'::text);
	PERFORM ostrel._lock_location(name);
	option_clause := ostrel._option_list(options, 'options'::text);
	credential_clause := ostrel._option_list(credentials, 'credentials'::text);

	SELECT w.fdwname, s.srvowner,
	       (SELECT pg_catalog.substr(o.opt, pg_catalog.length(pg_catalog.split_part(o.opt, '=', 1)) + 2)
	        FROM pg_catalog.unnest(s.srvoptions) AS o(opt)
	        WHERE pg_catalog.split_part(o.opt, '=', 1) = 'url')
	INTO existing_wrapper, existing_owner, existing_url
	FROM pg_catalog.pg_foreign_server AS s
	JOIN pg_catalog.pg_foreign_data_wrapper AS w ON w.oid = s.srvfdw
	WHERE s.srvname = name;
	server_seen := FOUND;
	IF server_seen THEN
		IF existing_wrapper <> 'ostrel_fdw' THEN
			RAISE EXCEPTION 'server "%" already exists and is not a storage location', name
				USING ERRCODE = 'duplicate_object',
				      DETAIL = pg_catalog.format('The server belongs to the foreign-data wrapper "%s".', existing_wrapper),
				      HINT = 'Choose another name for the storage location.';
		END IF;
		-- pg_has_role counts a superuser as a member of every role, so a
		-- superuser's memberships are walked instead (those that inherit
		-- privileges, as pg_has_role's USAGE follows them).
		SELECT r.oid = existing_owner
		       OR CASE WHEN NOT r.rolsuper THEN pg_catalog.pg_has_role(existing_owner, 'USAGE')
		               ELSE EXISTS (
		                   WITH RECURSIVE held(roleid) AS (
		                       SELECT m.roleid FROM pg_catalog.pg_auth_members AS m
		                       WHERE m.member = r.oid AND m.inherit_option
		                       UNION
		                       SELECT m.roleid FROM pg_catalog.pg_auth_members AS m
		                       JOIN held AS h ON m.member = h.roleid
		                       WHERE m.inherit_option)
		                   SELECT 1 FROM held WHERE held.roleid = existing_owner) END
		INTO acts_as_owner
		FROM pg_catalog.pg_roles AS r
		WHERE r.rolname = CURRENT_USER;
		IF NOT acts_as_owner THEN
			RAISE EXCEPTION 'storage location "%" already exists and is owned by role "%"',
			                name, pg_catalog.pg_get_userbyid(existing_owner)
				USING ERRCODE = 'duplicate_object',
				      DETAIL = 'Credentials are added only to a storage location of the calling role or of a role whose privileges it has; no user mapping was created.',
				      HINT = 'Choose another name for the storage location.';
		END IF;
		IF existing_url IS DISTINCT FROM url THEN
			RAISE WARNING 'storage location "%" already exists with url "%" and is left unchanged', name, existing_url;
		END IF;
	END IF;

	IF msl_id IS NOT NULL THEN
		managed_clause := ', msl_id ' || pg_catalog.quote_literal(msl_id::text);
	END IF;
	IF option_clause <> '' THEN
		option_clause := ', ' || option_clause;
	END IF;
	-- IF NOT EXISTS only for the server checked above. A server that this
	-- transaction could not see (created since its snapshot, or by a role
	-- that does not take the lock) makes the statement fail rather than be
	-- taken unchecked.
	EXECUTE pg_catalog.format('CREATE SERVER %s%I FOREIGN DATA WRAPPER ostrel_fdw OPTIONS (url %L %s %s)',
	                          CASE WHEN server_seen THEN 'IF NOT EXISTS ' ELSE '' END,
	                          name, url, managed_clause, option_clause);
	IF credential_clause <> '' THEN
		mapping_statement := pg_catalog.format('CREATE USER MAPPING IF NOT EXISTS FOR CURRENT_USER SERVER %I OPTIONS (%s)',
		                                       name, credential_clause);
	ELSE
		mapping_statement := pg_catalog.format('CREATE USER MAPPING IF NOT EXISTS FOR CURRENT_USER SERVER %I', name);
	END IF;
	-- The statement holds the credential values. An error raised by it would
	-- carry the statement in its context (to the client and into the server
	-- log); it is raised again with its SQLSTATE, message, detail and hint
	-- only.
	BEGIN
		EXECUTE mapping_statement;
	EXCEPTION WHEN OTHERS OR query_canceled THEN
		GET STACKED DIAGNOSTICS err_state = RETURNED_SQLSTATE, err_message = MESSAGE_TEXT,
		                        err_detail = PG_EXCEPTION_DETAIL, err_hint = PG_EXCEPTION_HINT;
		IF err_detail = '' AND err_hint = '' THEN
			RAISE EXCEPTION USING ERRCODE = err_state, MESSAGE = err_message;
		ELSIF err_hint = '' THEN
			RAISE EXCEPTION USING ERRCODE = err_state, MESSAGE = err_message, DETAIL = err_detail;
		ELSIF err_detail = '' THEN
			RAISE EXCEPTION USING ERRCODE = err_state, MESSAGE = err_message, HINT = err_hint;
		ELSE
			RAISE EXCEPTION USING ERRCODE = err_state, MESSAGE = err_message, DETAIL = err_detail, HINT = err_hint;
		END IF;
	END;
	RETURN name;
END;
$$;

-- The table is named after the location with "_ft" appended; a "." in the
-- location name therefore selects the table's schema, and a second "." is
-- refused. Both names are checked before the location is created. The table
-- goes to the caller's current schema, so nothing here depends on an
-- unqualified name.
CREATE OR REPLACE FUNCTION ostrel.create_storage_location_with_foreign_table(storage_location_name text, url text, msl_id uuid, options json, credentials json)
RETURNS text
LANGUAGE plpgsql
AS $$
DECLARE
	created pg_catalog.text;
	table_name pg_catalog.text := storage_location_name OPERATOR(pg_catalog.||) '_ft'::pg_catalog.text;
BEGIN
	PERFORM ostrel._check_name_length(storage_location_name, 'storage location'::pg_catalog.text);
	PERFORM ostrel.relation_with_schema(table_name);
	created := ostrel.create_storage_location(storage_location_name, url, msl_id, options, credentials);
	PERFORM ostrel.create_foreign_table(table_name, storage_location_name);
	RETURN created;
END;
$$;

-- Matches a foreign server of that name whatever its wrapper. An msl_id
-- that is no uuid reads as NULL, as in the listing.
CREATE OR REPLACE FUNCTION ostrel.get_storage_location(storage_location_name text)
RETURNS TABLE (name text, url text, msl_id uuid, options json, credentials json)
LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
	PERFORM ostrel._check_name_length(storage_location_name, 'storage location'::text);
	RETURN QUERY
		SELECT
			s.srvname::text,
			so.url,
			CASE WHEN pg_catalog.pg_input_is_valid(so.msl_id, 'pg_catalog.uuid') THEN so.msl_id::uuid END,
			so.options,
			(SELECT pg_catalog.jsonb_object_agg(pg_catalog.split_part(o.opt, '=', 1),
			                                    pg_catalog.substr(o.opt, pg_catalog.length(pg_catalog.split_part(o.opt, '=', 1)) + 2))::json
			 FROM pg_catalog.pg_user_mappings AS um
			 CROSS JOIN LATERAL pg_catalog.unnest(um.umoptions) AS o(opt)
			 WHERE um.srvid = s.oid)
		FROM pg_catalog.pg_foreign_server AS s
		CROSS JOIN LATERAL (
			SELECT pg_catalog.max(kv.v) FILTER (WHERE kv.k = 'url') AS url,
			       pg_catalog.max(kv.v) FILTER (WHERE kv.k = 'msl_id') AS msl_id,
			       pg_catalog.jsonb_object_agg(kv.k, kv.v)
			           FILTER (WHERE kv.k <> 'url' AND kv.k <> 'msl_id')::json AS options
			FROM pg_catalog.unnest(s.srvoptions) AS o(opt),
			     LATERAL (SELECT pg_catalog.split_part(o.opt, '=', 1) AS k,
			                     pg_catalog.substr(o.opt, pg_catalog.length(pg_catalog.split_part(o.opt, '=', 1)) + 2) AS v) AS kv
		) AS so
		WHERE s.srvname = storage_location_name;
END;
$$;

-- Drops the server with everything that depends on it (every user's mapping,
-- every foreign table on it). The default location is left as it is. A
-- server of another wrapper is no location: it is refused and left intact.
-- The server's notices name the dropped tables as the caller's search path
-- shows them, so the path is not pinned here.
CREATE OR REPLACE FUNCTION ostrel.delete_storage_location(storage_location_name text)
RETURNS void
LANGUAGE plpgsql
AS $$
DECLARE
	existing_wrapper pg_catalog.name;
BEGIN
	PERFORM ostrel._check_name_length(storage_location_name, 'storage location'::pg_catalog.text);
	PERFORM ostrel._lock_location(storage_location_name);
	SELECT w.fdwname INTO existing_wrapper
	FROM pg_catalog.pg_foreign_server AS s
	JOIN pg_catalog.pg_foreign_data_wrapper AS w ON w.oid OPERATOR(pg_catalog.=) s.srvfdw
	WHERE s.srvname OPERATOR(pg_catalog.=) storage_location_name;
	IF NOT FOUND THEN
		RAISE NOTICE 'Server "%" does not exist, skipping', storage_location_name;
		RETURN;
	END IF;
	IF existing_wrapper OPERATOR(pg_catalog.<>) 'ostrel_fdw'::pg_catalog.name THEN
		RAISE EXCEPTION 'server "%" is not a storage location', storage_location_name
			USING ERRCODE = 'wrong_object_type',
			      DETAIL = pg_catalog.format('The server belongs to the foreign-data wrapper "%s"; it and its foreign tables are left as they are.',
			                                 existing_wrapper),
			      HINT = 'Drop a server of another wrapper with DROP SERVER.';
	END IF;
	EXECUTE pg_catalog.format('DROP USER MAPPING IF EXISTS FOR CURRENT_USER SERVER %I', storage_location_name);
	EXECUTE pg_catalog.format('DROP SERVER IF EXISTS %I CASCADE', storage_location_name);
END;
$$;

-- An update recreates the location: its foreign tables and the other users'
-- mappings go with the old server. A server of another wrapper is refused by
-- the delete, before anything changes. Not pinned, as the delete it calls.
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
		s.srvname::pg_catalog.text AS srvname,
		pg_catalog.split_part(o.opt, '=', 1) AS key,
		pg_catalog.substr(o.opt, pg_catalog.length(pg_catalog.split_part(o.opt, '=', 1)) OPERATOR(pg_catalog.+) 2) AS value
	FROM pg_catalog.pg_foreign_server AS s
	JOIN pg_catalog.pg_foreign_data_wrapper AS w ON w.oid = s.srvfdw
	CROSS JOIN LATERAL pg_catalog.unnest(s.srvoptions) AS o(opt)
	WHERE w.fdwname = 'ostrel_fdw';

CREATE OR REPLACE VIEW ostrel.v_foreign_tables AS
	SELECT
		n.nspname::pg_catalog.text AS schema_name,
		s.srvname::pg_catalog.text AS server_name,
		c.relname::pg_catalog.text AS ft_name,
		ft.ftoptions
	FROM pg_catalog.pg_foreign_table AS ft
	JOIN pg_catalog.pg_foreign_server AS s ON s.oid = ft.ftserver
	JOIN pg_catalog.pg_class AS c ON c.oid = ft.ftrelid
	JOIN pg_catalog.pg_namespace AS n ON n.oid = c.relnamespace;

CREATE OR REPLACE VIEW ostrel.v_foreign_table_options AS
	SELECT
		t.schema_name,
		t.server_name,
		t.ft_name,
		pg_catalog.split_part(o.opt, '=', 1) AS key,
		pg_catalog.substr(o.opt, pg_catalog.length(pg_catalog.split_part(o.opt, '=', 1)) OPERATOR(pg_catalog.+) 2) AS value
	FROM ostrel.v_foreign_tables AS t
	CROSS JOIN LATERAL pg_catalog.unnest(t.ftoptions) AS o(opt);

CREATE OR REPLACE FUNCTION ostrel.create_storage_location(name text, url text, options json DEFAULT NULL, credentials json DEFAULT NULL)
RETURNS text
LANGUAGE sql
SET search_path = pg_catalog, pg_temp
AS $$
	SELECT ostrel.create_storage_location(
		name => $1, url => $2, msl_id => NULL::pg_catalog.uuid, options => $3, credentials => $4);
$$;

CREATE OR REPLACE FUNCTION ostrel.create_storage_location_with_foreign_table(storage_location_name text, url text, options json DEFAULT NULL, credentials json DEFAULT NULL)
RETURNS text
LANGUAGE sql
AS $$
	SELECT ostrel.create_storage_location_with_foreign_table(
		storage_location_name => $1, url => $2, msl_id => NULL::pg_catalog.uuid, options => $3, credentials => $4);
$$;

CREATE OR REPLACE FUNCTION ostrel.update_storage_location(name text, url text, options json DEFAULT NULL, credentials json DEFAULT NULL)
RETURNS text
LANGUAGE sql
AS $$
	SELECT ostrel.update_storage_location(
		name => $1, url => $2, msl_id => NULL::pg_catalog.uuid, options => $3, credentials => $4);
$$;

-- Every user may create storage locations; ostrel.config and the views stay
-- readable only by their owner and superusers.
GRANT USAGE ON SCHEMA ostrel TO public;
GRANT USAGE ON FOREIGN DATA WRAPPER ostrel_fdw TO public;

-- For an existing relation: double quotes are honoured and unquoted parts
-- folded to lower case, as the server reads a name. An unqualified name is
-- looked up through the caller's search path. A part longer than an
-- identifier is refused before the look-up, which would find the relation
-- of the truncated name.
CREATE OR REPLACE FUNCTION ostrel.resolve_relation_schema(identifier text, OUT schema text, OUT relation text)
LANGUAGE plpgsql
AS $$
DECLARE
	target pg_catalog.regclass;
	parts pg_catalog.text[];
	part pg_catalog.text;
BEGIN
	BEGIN
		parts := pg_catalog.parse_ident(identifier);
	EXCEPTION WHEN invalid_parameter_value THEN
		-- Not a name: the cast below reports it, as it always has.
		parts := NULL;
	END;
	FOREACH part IN ARRAY COALESCE(parts, '{}'::pg_catalog.text[]) LOOP
		PERFORM ostrel._check_name_length(part, 'relation'::pg_catalog.text);
	END LOOP;
	target := identifier::pg_catalog.regclass;
	IF parts IS NULL THEN
		parts := pg_catalog.parse_ident(identifier);
	END IF;
	IF pg_catalog.array_length(parts, 1) OPERATOR(pg_catalog.=) 1 THEN
		SELECT n.nspname INTO schema
		FROM pg_catalog.pg_class AS c
		JOIN pg_catalog.pg_namespace AS n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace
		WHERE c.oid OPERATOR(pg_catalog.=) target;
		relation := parts[1];
	ELSIF pg_catalog.array_length(parts, 1) OPERATOR(pg_catalog.=) 2 THEN
		schema := parts[1];
		relation := parts[2];
	ELSE
		RAISE EXCEPTION 'identifier has unexpected format. Only schema and relation name are supported.';
	END IF;
END;
$$;

-- For names of relations that need not exist yet: the raw text before and
-- after the "." (no quote handling, no case folding). Without a "." the
-- schema is the caller's current schema. A name with more than one "." is
-- refused: no part of it may be dropped or taken for another schema. A part
-- longer than an identifier is refused.
CREATE OR REPLACE FUNCTION ostrel.relation_with_schema(identifier text, OUT schema_name text, OUT relation text)
LANGUAGE plpgsql
AS $$
BEGIN
	IF pg_catalog.length(identifier) OPERATOR(pg_catalog.-)
	   pg_catalog.length(pg_catalog.replace(identifier, '.'::pg_catalog.text, ''::pg_catalog.text)) OPERATOR(pg_catalog.>) 1 THEN
		RAISE EXCEPTION 'relation name "%" has more than one "."', identifier
			USING ERRCODE = 'invalid_name',
			      DETAIL = 'The name is split at its "." into a schema and a relation name, as raw text: quotes do not protect a ".".',
			      HINT = 'Give the name as "relation" or "schema.relation", each part without ".".';
	END IF;
	IF pg_catalog.strpos(identifier, '.'::pg_catalog.text) OPERATOR(pg_catalog.>) 0 THEN
		schema_name := pg_catalog.split_part(identifier, '.'::pg_catalog.text, 1);
		relation := pg_catalog.split_part(identifier, '.'::pg_catalog.text, 2);
	ELSE
		schema_name := pg_catalog.current_schema();
		relation := identifier;
	END IF;
	PERFORM ostrel._check_name_length(schema_name, 'schema'::pg_catalog.text);
	PERFORM ostrel._check_name_length(relation, 'relation'::pg_catalog.text);
END;
$$;
