-- The adapter with a wrapper that returns synthetic rows, for the benchmarks.
CREATE FUNCTION rows_fdw_handler() RETURNS fdw_handler
  AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FOREIGN DATA WRAPPER rows_fdw HANDLER rows_fdw_handler;
