-- The do-nothing foreign-data wrapper of the benchmarks.
CREATE FUNCTION noop_fdw_handler() RETURNS fdw_handler
  AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FOREIGN DATA WRAPPER noop_fdw HANDLER noop_fdw_handler;
