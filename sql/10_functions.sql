-- The module's SQL-callable functions. They are created in the extension's
-- schema (first on the search path while the script runs).

CREATE OR REPLACE FUNCTION storage_fdw_handler() RETURNS fdw_handler
STRICT
LANGUAGE c
AS 'MODULE_PATHNAME', 'storage_fdw_handler_wrapper';

CREATE OR REPLACE FUNCTION storage_fdw_validator("options" text[], "catalog" oid) RETURNS void
LANGUAGE c
AS 'MODULE_PATHNAME', 'storage_fdw_validator_wrapper';

CREATE OR REPLACE FUNCTION storage_fdw_meta() RETURNS TABLE (
	"name" text,
	"version" text,
	"author" text,
	"website" text
)
STRICT
LANGUAGE c
AS 'MODULE_PATHNAME', 'storage_fdw_meta_wrapper';
