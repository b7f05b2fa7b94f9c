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
