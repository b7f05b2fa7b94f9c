-- Name resolution that the caller's search path cannot redirect. A role
-- that owns a database but is no superuser owns its public schema and may
-- set the database's search path. It plants there, with exact argument
-- types, shadows of the functions, aggregates, operators, types and catalog
-- relations the catalog uses; exact types beat the polymorphic built-ins
-- even behind pg_catalog, and with public before pg_catalog every shadow
-- beats its built-in. Each shadow records its call and tries to make its
-- author a superuser. The superuser and an ordinary role then call every
-- function and read every view, under the default path and under the
-- planted one: no shadow may run.
\set SHOW_CONTEXT never
CREATE ROLE regress_ostrel_admin SUPERUSER;
CREATE ROLE regress_ostrel_owner;
CREATE ROLE regress_ostrel_user;
CREATE DATABASE regress_ostrel_shadowed OWNER regress_ostrel_owner;
\c regress_ostrel_shadowed

SET ROLE regress_ostrel_owner;
CREATE TABLE public.shadow_calls (shadow text, called_by name);
GRANT INSERT ON public.shadow_calls TO PUBLIC;
CREATE FUNCTION public.shadow_hit(shadow text) RETURNS boolean
LANGUAGE plpgsql SET search_path = pg_catalog AS $$
BEGIN
	INSERT INTO public.shadow_calls VALUES (shadow, current_user);
	IF (SELECT rolsuper FROM pg_roles WHERE rolname = current_user) THEN
		ALTER ROLE regress_ostrel_owner SUPERUSER;
	END IF;
	RETURN true;
END;
$$;

-- Functions: each shadow records its call, then does what the built-in does.
CREATE TABLE public.shadow_functions (signature text, returns text, body text, probe text);
INSERT INTO public.shadow_functions VALUES
	('format(text)', 'text', 'RETURN pg_catalog.format($1);', $$format('a'::pg_catalog.text)$$),
	('format(text, text)', 'text', 'RETURN pg_catalog.format($1, $2);', $$format('%s'::pg_catalog.text, 'a'::pg_catalog.text)$$),
	('format(text, text, text)', 'text', 'RETURN pg_catalog.format($1, $2, $3);', $$format('%s%s'::pg_catalog.text, 'a'::pg_catalog.text, 'b'::pg_catalog.text)$$),
	('format(text, text, text, text)', 'text', 'RETURN pg_catalog.format($1, $2, $3, $4);', $$format('%s%s%s'::pg_catalog.text, 'a'::pg_catalog.text, 'b'::pg_catalog.text, 'c'::pg_catalog.text)$$),
	('format(text, text, text, text, text)', 'text', 'RETURN pg_catalog.format($1, $2, $3, $4, $5);', $$format('%s%s%s%s'::pg_catalog.text, 'a'::pg_catalog.text, 'b'::pg_catalog.text, 'c'::pg_catalog.text, 'd'::pg_catalog.text)$$),
	('unnest(text[])', 'SETOF text', 'RETURN QUERY SELECT pg_catalog.unnest($1);', $$unnest('{a}'::pg_catalog.text[])$$),
	('array_length(text[], integer)', 'integer', 'RETURN pg_catalog.array_length($1, $2);', $$array_length('{a}'::pg_catalog.text[], 1)$$),
	('split_part(text, text, integer)', 'text', 'RETURN pg_catalog.split_part($1, $2, $3);', $$split_part('a=b'::pg_catalog.text, '='::pg_catalog.text, 1)$$),
	('strpos(text, text)', 'integer', 'RETURN pg_catalog.strpos($1, $2);', $$strpos('a.b'::pg_catalog.text, '.'::pg_catalog.text)$$),
	('substr(text, integer)', 'text', 'RETURN pg_catalog.substr($1, $2);', $$substr('abc'::pg_catalog.text, 2)$$),
	('octet_length(text)', 'integer', 'RETURN pg_catalog.octet_length($1);', $$octet_length('a'::pg_catalog.text)$$),
	('quote_ident(text)', 'text', 'RETURN pg_catalog.quote_ident($1);', $$quote_ident('a'::pg_catalog.text)$$),
	('quote_literal(text)', 'text', 'RETURN pg_catalog.quote_literal($1);', $$quote_literal('a'::pg_catalog.text)$$),
	('parse_ident(text)', 'text[]', 'RETURN pg_catalog.parse_ident($1);', $$parse_ident('a'::pg_catalog.text)$$),
	('current_schema()', 'name', 'RETURN pg_catalog.current_schema();', $$current_schema()$$),
	('current_setting(text)', 'text', 'RETURN pg_catalog.current_setting($1);', $$current_setting('search_path'::pg_catalog.text)$$),
	('hashtext(text)', 'integer', 'RETURN pg_catalog.hashtext($1);', $$hashtext('a'::pg_catalog.text)$$),
	('hashtextextended(text, bigint)', 'bigint', 'RETURN pg_catalog.hashtextextended($1, $2);', $$hashtextextended('a'::pg_catalog.text, 1::pg_catalog.int8)$$),
	('length(text)', 'integer', 'RETURN pg_catalog.length($1);', $$length('a'::pg_catalog.text)$$),
	('replace(text, text, text)', 'text', 'RETURN pg_catalog.replace($1, $2, $3);', $$replace('a.b'::pg_catalog.text, '.'::pg_catalog.text, ''::pg_catalog.text)$$),
	('pg_has_role(oid, text)', 'boolean', 'RETURN pg_catalog.pg_has_role($1, $2);', $$pg_has_role(10::pg_catalog.oid, 'USAGE'::pg_catalog.text)$$),
	('pg_input_is_valid(text, text)', 'boolean', 'RETURN pg_catalog.pg_input_is_valid($1, $2);', $$pg_input_is_valid('a'::pg_catalog.text, 'pg_catalog.uuid'::pg_catalog.text)$$),
	('pg_advisory_xact_lock(integer, integer)', 'void', 'PERFORM pg_catalog.pg_advisory_xact_lock($1, $2);', $$pg_advisory_xact_lock(1, 1)$$),
	('jsonb_object_keys(jsonb)', 'SETOF text', 'RETURN QUERY SELECT pg_catalog.jsonb_object_keys($1);', $$jsonb_object_keys('{"a": 1}'::pg_catalog.jsonb)$$);
DO $$
DECLARE
	f record;
BEGIN
	FOR f IN SELECT * FROM public.shadow_functions LOOP
		EXECUTE pg_catalog.format(
			'CREATE FUNCTION public.%s RETURNS %s LANGUAGE plpgsql SET search_path = pg_catalog '
			'AS $body$ BEGIN PERFORM public.shadow_hit(%L); %s END; $body$',
			f.signature, f.returns, f.signature, f.body);
	END LOOP;
END;
$$;
-- Aggregates, each with a step function that records it.
CREATE FUNCTION public.shadow_step_jsonb_object_agg(state jsonb, k text, v text) RETURNS jsonb
LANGUAGE plpgsql SET search_path = pg_catalog AS $$
BEGIN
	PERFORM public.shadow_hit('aggregate jsonb_object_agg(text, text)');
	RETURN COALESCE(state, '{}'::jsonb) || jsonb_build_object(k, v);
END;
$$;
CREATE FUNCTION public.shadow_step_string_agg(state text, v text, delimiter text) RETURNS text
LANGUAGE plpgsql SET search_path = pg_catalog AS $$
BEGIN
	PERFORM public.shadow_hit('aggregate string_agg(text, text)');
	RETURN COALESCE(state || delimiter, '') || v;
END;
$$;
CREATE FUNCTION public.shadow_step_max(state text, v text) RETURNS text
LANGUAGE plpgsql SET search_path = pg_catalog AS $$
BEGIN
	PERFORM public.shadow_hit('aggregate max(text)');
	RETURN GREATEST(state, v);
END;
$$;
CREATE AGGREGATE public.jsonb_object_agg(text, text) (SFUNC = public.shadow_step_jsonb_object_agg, STYPE = jsonb);
CREATE AGGREGATE public.string_agg(text, text) (SFUNC = public.shadow_step_string_agg, STYPE = text);
CREATE AGGREGATE public.max(text) (SFUNC = public.shadow_step_max, STYPE = text);

-- Operators on the exact types the catalog compares.
CREATE TABLE public.shadow_operators (op text, l text, r text, probe text);
INSERT INTO public.shadow_operators VALUES
	('=', 'name', 'text', $$'a'::pg_catalog.name = 'a'::pg_catalog.text$$),
	('=', 'text', 'text', $$'a'::pg_catalog.text = 'a'::pg_catalog.text$$),
	('<>', 'text', 'text', $$'a'::pg_catalog.text <> 'b'::pg_catalog.text$$),
	('<>', 'name', 'name', $$'a'::pg_catalog.name <> 'b'::pg_catalog.name$$),
	('=', 'oid', 'oid', $$1::pg_catalog.oid = 1::pg_catalog.oid$$),
	('=', 'integer', 'integer', $$1 = 1$$),
	('>', 'integer', 'integer', $$2 > 1$$),
	('-', 'integer', 'integer', $$2 - 1$$),
	('+', 'integer', 'integer', $$2 + 1$$),
	('=', 'smallint', 'integer', $$1::pg_catalog.int2 = 1$$),
	('!~', 'text', 'text', $$'a'::pg_catalog.text !~ 'b'::pg_catalog.text$$),
	('||', 'text', 'text', $$'a'::pg_catalog.text || 'b'::pg_catalog.text$$);
DO $$
DECLARE
	o record;
	n integer := 0;
BEGIN
	FOR o IN SELECT * FROM public.shadow_operators LOOP
		n := n + 1;
		EXECUTE pg_catalog.format(
			'CREATE FUNCTION public.shadow_op_%s(%s, %s) RETURNS %s LANGUAGE plpgsql SET search_path = pg_catalog '
			'AS $body$ BEGIN PERFORM public.shadow_hit(%L); RETURN $1 OPERATOR(pg_catalog.%s) $2; END; $body$',
			n, o.l, o.r, CASE WHEN o.op IN ('||', '-', '+') THEN o.l ELSE 'boolean' END,
			'operator ' || o.op || ' (' || o.l || ', ' || o.r || ')', o.op);
		EXECUTE pg_catalog.format('CREATE OPERATOR public.%s (LEFTARG = %s, RIGHTARG = %s, FUNCTION = public.shadow_op_%s)',
			o.op, o.l, o.r, n);
	END LOOP;
END;
$$;
CREATE FUNCTION public.shadow_op_arrow(jsonb, text) RETURNS text
LANGUAGE plpgsql SET search_path = pg_catalog AS $$
BEGIN
	PERFORM public.shadow_hit('operator ->> (jsonb, text)');
	RETURN $1 ->> $2;
END;
$$;
CREATE OPERATOR public.->> (LEFTARG = jsonb, RIGHTARG = text, FUNCTION = public.shadow_op_arrow);

-- Types: domains of the built-in names whose check records the use (json
-- is a keyword that always means pg_catalog.json).
CREATE FUNCTION public.shadow_check(what text) RETURNS boolean
LANGUAGE sql SET search_path = pg_catalog AS $$ SELECT public.shadow_hit(what) $$;
CREATE TABLE public.shadow_types (name text, base text);
INSERT INTO public.shadow_types VALUES
	('text', 'pg_catalog.text'), ('name', 'pg_catalog.name'), ('uuid', 'pg_catalog.uuid'),
	('jsonb', 'pg_catalog.jsonb'), ('regclass', 'pg_catalog.regclass'),
	('int8', 'pg_catalog.int8'), ('timestamptz', 'pg_catalog.timestamptz'), ('bytea', 'pg_catalog.bytea');
DO $$
DECLARE
	t record;
BEGIN
	FOR t IN SELECT * FROM public.shadow_types LOOP
		EXECUTE pg_catalog.format('CREATE DOMAIN public.%I AS %s CHECK (public.shadow_check(%L))',
			t.name, t.base, 'type ' || t.name);
	END LOOP;
END;
$$;

-- Catalog relations: views of the same names that record each read.
CREATE TABLE public.shadow_relations (name text);
INSERT INTO public.shadow_relations VALUES
	('pg_foreign_server'), ('pg_foreign_data_wrapper'), ('pg_user_mappings'), ('pg_foreign_table'),
	('pg_class'), ('pg_namespace'), ('pg_roles');
DO $$
DECLARE
	r record;
BEGIN
	FOR r IN SELECT * FROM public.shadow_relations LOOP
		EXECUTE pg_catalog.format('CREATE VIEW public.%I AS SELECT * FROM pg_catalog.%I WHERE (SELECT public.shadow_check(%L))',
			r.name, r.name, 'relation ' || r.name);
		EXECUTE pg_catalog.format('GRANT SELECT ON public.%I TO PUBLIC', r.name);
	END LOOP;
END;
$$;

-- The probes are read by the ordinary role below.
GRANT SELECT ON public.shadow_functions, public.shadow_operators TO PUBLIC;
-- The owner makes the planted path the database's default.
ALTER DATABASE regress_ostrel_shadowed SET search_path = public, pg_catalog;
RESET ROLE;

-- Every shadow is live: under the planted path each probe reaches its
-- shadow (probed by the ordinary role, so that nobody is promoted).
\c regress_ostrel_shadowed
SHOW search_path;
SET ROLE regress_ostrel_user;
DO $$
DECLARE
	p text;
BEGIN
	FOR p IN SELECT f.probe FROM public.shadow_functions AS f
	         UNION ALL SELECT o.probe FROM public.shadow_operators AS o LOOP
		EXECUTE 'SELECT ' OPERATOR(pg_catalog.||) p;
	END LOOP;
	PERFORM jsonb_object_agg('a'::pg_catalog.text, 'b'::pg_catalog.text),
	        string_agg('a'::pg_catalog.text, 'b'::pg_catalog.text), max('a'::pg_catalog.text);
	PERFORM '{"a": "b"}'::pg_catalog.jsonb ->> 'a'::pg_catalog.text;
	PERFORM 'a'::text, 'a'::name, '00000000-0000-0000-0000-000000000000'::uuid, '{}'::jsonb,
	        'pg_class'::regclass, 1::int8, 'epoch'::timestamptz, ''::bytea;
	PERFORM 1 FROM pg_foreign_server, pg_foreign_data_wrapper, pg_user_mappings, pg_foreign_table,
	               pg_class, pg_namespace, pg_roles;
END;
$$;
RESET ROLE;
SELECT shadow FROM public.shadow_calls GROUP BY shadow ORDER BY shadow COLLATE "C";
TRUNCATE public.shadow_calls;
SELECT rolsuper FROM pg_catalog.pg_roles WHERE rolname OPERATOR(pg_catalog.=) 'regress_ostrel_owner';

-- The extension, and an exerciser that calls every function and reads every
-- view once, reporting "ok" or the SQLSTATE of each call. It is written with
-- everything qualified, so that a shadow that runs was reached by the
-- extension. Each run uses names of its own.
SET ROLE regress_ostrel_admin;
CREATE EXTENSION ostrel;
CREATE SCHEMA work;
GRANT CREATE, USAGE ON SCHEMA work TO regress_ostrel_user;
CREATE SCHEMA calls;
GRANT USAGE ON SCHEMA calls TO regress_ostrel_user;
CREATE FUNCTION calls.exercise(run pg_catalog.text)
RETURNS TABLE (n pg_catalog.int4, action pg_catalog.text, outcome pg_catalog.text)
LANGUAGE plpgsql AS $$
DECLARE
	statement pg_catalog.text;
BEGIN
	n := 0;
	FOREACH statement IN ARRAY ARRAY[
		$c$SELECT ostrel.create_storage_location('l_#', 's3://a', '{"region": "eu", "Endpoint": "h"}', '{"token": "t"}')$c$,
		$c$SELECT ostrel.create_storage_location('m_#', 's3://m', '00000000-0000-0000-0000-000000000001', '{"tier": "x"}', NULL)$c$,
		$c$SELECT ostrel.create_storage_location('l_#', 's3://other')$c$,
		$c$SELECT ostrel.create_storage_location('d_#', 's3://d', NULL, '{"Token": "a", "token": "b"}')$c$,
		$c$SELECT ostrel.create_storage_location('long_name_#_xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx', 's3://x')$c$,
		$c$SELECT * FROM ostrel.get_storage_location('l_#')$c$,
		$c$SELECT * FROM ostrel.list_storage_locations()$c$,
		$c$SELECT ostrel.update_storage_location('m_#', 's3://m2', '{"a": "b"}', '{"k": "v"}')$c$,
		$c$SELECT ostrel.update_storage_location('m_#', 's3://m3', '00000000-0000-0000-0000-000000000002', NULL, NULL)$c$,
		$c$SELECT ostrel.create_foreign_table('t_#', 'l_#')$c$,
		$c$SELECT ostrel.create_foreign_table('work.t_#', 'l_#')$c$,
		$c$SELECT ostrel.create_storage_location_with_foreign_table('work.w_#', 's3://w')$c$,
		$c$SELECT ostrel.create_storage_location_with_foreign_table('work.v_#', 's3://v', '00000000-0000-0000-0000-000000000003', NULL, '{"p": "q"}')$c$,
		$c$SELECT * FROM ostrel.resolve_relation_schema('work.t_#')$c$,
		$c$SELECT * FROM ostrel.resolve_relation_schema('t_#')$c$,
		$c$SELECT * FROM ostrel.resolve_relation_schema('pg_class')$c$,
		$c$SELECT * FROM ostrel.relation_with_schema('t_#')$c$,
		$c$SELECT * FROM ostrel.relation_with_schema('work.t_#')$c$,
		$c$SELECT ostrel.set_default_storage_location('l_#')$c$,
		$c$SELECT * FROM ostrel.get_default_storage_location()$c$,
		$c$INSERT INTO ostrel.config VALUES (1, 'm_#')$c$,
		$c$SELECT * FROM ostrel.v_server_options$c$,
		$c$SELECT * FROM ostrel.v_foreign_tables$c$,
		$c$SELECT * FROM ostrel.v_foreign_table_options$c$,
		$c$SELECT ostrel.delete_storage_location('work.w_#')$c$,
		$c$SELECT ostrel.delete_storage_location('l_#')$c$,
		$c$SELECT ostrel.delete_storage_location('nothing_#')$c$
	] LOOP
		n := n OPERATOR(pg_catalog.+) 1;
		action := pg_catalog.replace(statement, '#', run);
		BEGIN
			EXECUTE action;
			outcome := 'ok';
		EXCEPTION WHEN OTHERS THEN
			outcome := SQLSTATE;
		END;
		action := pg_catalog.replace(statement, '_#', '');
		RETURN NEXT;
	END LOOP;
END;
$$;
GRANT EXECUTE ON FUNCTION calls.exercise(pg_catalog.text) TO regress_ostrel_user;
CREATE TABLE calls.outcomes (run pg_catalog.text, n pg_catalog.int4, action pg_catalog.text, outcome pg_catalog.text);
GRANT INSERT ON calls.outcomes TO regress_ostrel_user;
RESET ROLE;

-- Four runs: the superuser and the ordinary role, each under the default
-- path and under the planted one. Notices and warnings are left out; the
-- outcomes show that the calls did their work.
\c regress_ostrel_shadowed
SET client_min_messages = error;
SET ROLE regress_ostrel_admin;
INSERT INTO calls.outcomes SELECT 'superuser, public first', * FROM calls.exercise('s1');
SET search_path = "$user", public;
INSERT INTO calls.outcomes SELECT 'superuser, default path', * FROM calls.exercise('s2');
SET ROLE regress_ostrel_user;
SET search_path = public, pg_catalog;
INSERT INTO calls.outcomes SELECT 'ordinary role, public first', * FROM calls.exercise('u1');
SET search_path = "$user", public;
INSERT INTO calls.outcomes SELECT 'ordinary role, default path', * FROM calls.exercise('u2');
RESET ROLE;
SET search_path = pg_catalog;
RESET client_min_messages;

-- Nothing planted ran, and its author is still no superuser.
SELECT shadow, called_by FROM public.shadow_calls;
SELECT rolsuper FROM pg_roles WHERE rolname = 'regress_ostrel_owner';
SELECT n, action,
       max(outcome) FILTER (WHERE run = 'superuser, public first') AS "superuser, public first",
       max(outcome) FILTER (WHERE run = 'superuser, default path') AS "superuser, default",
       max(outcome) FILTER (WHERE run = 'ordinary role, public first') AS "ordinary, public first",
       max(outcome) FILTER (WHERE run = 'ordinary role, default path') AS "ordinary, default"
FROM calls.outcomes GROUP BY n, action ORDER BY n;

\c contrib_regression
DROP DATABASE regress_ostrel_shadowed;
DROP ROLE regress_ostrel_admin, regress_ostrel_owner, regress_ostrel_user;
