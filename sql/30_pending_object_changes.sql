
-- Object changes of committed transactions that are not made yet (a backend
-- or the server stopped while making them, or making them failed), and
-- records whose outcome is still open: for filesystem locations, root is
-- the root of ostrel.allowed_local_fs_paths and directory the table's
-- directory below it; for object-store locations, root is the endpoint and
-- directory the bucket. Readers need the privileges of pg_read_server_files.
CREATE FUNCTION ostrel._pending_object_changes(
	OUT root text,
	OUT "transaction" xid8,
	OUT state text,
	OUT directory text,
	OUT key text,
	OUT change text)
RETURNS SETOF record
LANGUAGE c
AS 'MODULE_PATHNAME', 'ostrel_pending_object_changes';
REVOKE ALL ON FUNCTION ostrel._pending_object_changes() FROM PUBLIC;
GRANT EXECUTE ON FUNCTION ostrel._pending_object_changes() TO pg_read_server_files;

CREATE VIEW ostrel.pending_object_changes AS
	SELECT root, "transaction", state, directory, key, change FROM ostrel._pending_object_changes();
REVOKE ALL ON ostrel.pending_object_changes FROM PUBLIC;
GRANT SELECT ON ostrel.pending_object_changes TO pg_read_server_files;
