-- ostrel install script, block ostrel_0_0_0.
-- It anchors the order of the pieces that follow (the C function
-- declarations, then ostrel_0_1_0) and holds the one check that must pass
-- before anything is created.
--
-- CREATE EXTENSION uses an existing schema "ostrel" as it finds it. A role
-- that created it beforehand (or may create objects in it) could place
-- functions beside the extension's own, which then run in every caller's
-- session; so the schema must belong to the installing role and nobody else
-- may create objects in it.
DO $$
DECLARE
	owner_name pg_catalog.name;
	creators pg_catalog.text;
BEGIN
	SELECT r.rolname,
	       (SELECT pg_catalog.string_agg(
	                   CASE WHEN a.grantee OPERATOR(pg_catalog.=) 0 THEN 'PUBLIC'
	                        ELSE pg_catalog.quote_ident(g.rolname) END, ', ')
	        FROM pg_catalog.aclexplode(n.nspacl) AS a
	        LEFT JOIN pg_catalog.pg_roles AS g ON g.oid OPERATOR(pg_catalog.=) a.grantee
	        WHERE a.privilege_type OPERATOR(pg_catalog.=) 'CREATE'
	          AND a.grantee OPERATOR(pg_catalog.<>) n.nspowner)
	INTO owner_name, creators
	FROM pg_catalog.pg_namespace AS n
	JOIN pg_catalog.pg_roles AS r ON r.oid OPERATOR(pg_catalog.=) n.nspowner
	WHERE n.nspname OPERATOR(pg_catalog.=) 'ostrel';
	IF owner_name OPERATOR(pg_catalog.<>) CURRENT_USER THEN
		RAISE EXCEPTION 'schema "ostrel" already exists and is owned by role "%"', owner_name
			USING ERRCODE = 'insufficient_privilege',
			      DETAIL = 'The extension is installed only into a schema "ostrel" that the installing role owns.',
			      HINT = 'Drop the schema or make the installing role its owner, then create the extension again.';
	END IF;
	IF creators IS NOT NULL THEN
		RAISE EXCEPTION 'schema "ostrel" allows other roles to create objects in it: %', creators
			USING ERRCODE = 'insufficient_privilege',
			      DETAIL = 'The extension is installed only into a schema "ostrel" where no role but its owner may create objects.',
			      HINT = 'Revoke CREATE on the schema from those roles, then create the extension again.';
	END IF;
END;
$$;
