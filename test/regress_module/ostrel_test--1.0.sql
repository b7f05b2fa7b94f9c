-- Regression-test helpers for ostrel. Not part of the installed extension.

-- Runs a statement and returns its error as "SQLSTATE: message (detail: ...)",
-- or 'no error'. Keeps expected files free of source locations, which change
-- with every edit of the module.
CREATE FUNCTION show_error(statement text) RETURNS text
LANGUAGE plpgsql AS $$
DECLARE
    state text;
    message text;
    detail text;
BEGIN
    EXECUTE statement;
    RETURN 'no error';
EXCEPTION WHEN OTHERS THEN
    GET STACKED DIAGNOSTICS state = RETURNED_SQLSTATE, message = MESSAGE_TEXT,
                            detail = PG_EXCEPTION_DETAIL;
    RETURN state || ': ' || message || coalesce(' (detail: ' || nullif(detail, '') || ')', '');
END
$$;

-- The recording wrapper of ostrel_test.so: the adapter behind a wrapper that
-- reports every row, cell, scan start and import it receives as a NOTICE. A
-- scan yields the rows of the table option test_rows (one row literal of the
-- table's type per line), so that UPDATE and DELETE reach their per-row steps.
CREATE FUNCTION recording_fdw_handler() RETURNS fdw_handler
AS '$libdir/ostrel_test', 'recording_fdw_handler' LANGUAGE C STRICT;

CREATE FOREIGN DATA WRAPPER recording_fdw HANDLER recording_fdw_handler;

-- The FdwRoutine slots a handler sets, in declaration order.
CREATE FUNCTION fdw_routine_slots(handler regproc) RETURNS text[]
AS '$libdir/ostrel_test', 'fdw_routine_slots' LANGUAGE C STRICT;

-- How many RecordingFdw instances (one per planned scan or modification,
-- owned by its state) exist in this backend.
CREATE FUNCTION recording_fdw_instances() RETURNS bigint
AS '$libdir/ostrel_test', 'recording_fdw_instances' LANGUAGE C STRICT;

-- Probes of the error bridge: guard_probe_fail(kind) fails in the named way
-- while it holds a C++ object; guard_probe_destroyed() counts such objects
-- destroyed since its previous call.
CREATE FUNCTION guard_probe_fail(kind text) RETURNS void
AS '$libdir/ostrel_test', 'guard_probe_fail' LANGUAGE C STRICT;
CREATE FUNCTION guard_probe_destroyed() RETURNS integer
AS '$libdir/ostrel_test', 'guard_probe_destroyed' LANGUAGE C STRICT;
