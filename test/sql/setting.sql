-- The setting ostrel.allowed_local_fs_paths.
CREATE EXTENSION ostrel;
SHOW ostrel.allowed_local_fs_paths;
SELECT short_desc, extra_desc, context, vartype, boot_val
  FROM pg_settings WHERE name = 'ostrel.allowed_local_fs_paths';

-- Any string is accepted, the empty one too.
SET ostrel.allowed_local_fs_paths = '';
SHOW ostrel.allowed_local_fs_paths;
SET ostrel.allowed_local_fs_paths = '/data:/srv/x y:relative';
SHOW ostrel.allowed_local_fs_paths;

-- RESET ALL leaves it alone, and so does DISCARD ALL (which connection
-- poolers run between clients); RESET reverts it.
RESET ALL;
SHOW ostrel.allowed_local_fs_paths;
DISCARD ALL;
SHOW ostrel.allowed_local_fs_paths;
RESET ostrel.allowed_local_fs_paths;
SHOW ostrel.allowed_local_fs_paths;

-- Only superusers, or roles granted the right, may set it.
CREATE ROLE ostrel_setting_user;
SET ROLE ostrel_setting_user;
SET ostrel.allowed_local_fs_paths = '/tmp/other';
RESET ROLE;
GRANT SET ON PARAMETER ostrel.allowed_local_fs_paths TO ostrel_setting_user;
SET ROLE ostrel_setting_user;
SET ostrel.allowed_local_fs_paths = '/tmp/granted';
SHOW ostrel.allowed_local_fs_paths;
RESET ROLE;
RESET ostrel.allowed_local_fs_paths;
REVOKE SET ON PARAMETER ostrel.allowed_local_fs_paths FROM ostrel_setting_user;
DROP ROLE ostrel_setting_user;

-- A value from the configuration file is adopted when a backend loads the
-- module.
ALTER SYSTEM SET ostrel.allowed_local_fs_paths = '/from/config';
SELECT pg_reload_conf();
-- The postmaster re-reads its configuration before it passes the reload on
-- to this backend, so once this backend has the value, a new one inherits
-- it. (Each \watch round is a new command, where a backend reloads.)
\o /dev/null
SELECT 1 WHERE current_setting('ostrel.allowed_local_fs_paths') <> '/from/config' \watch i=0.01 m=1
\o
\c
SELECT setting FROM pg_settings WHERE name = 'ostrel.allowed_local_fs_paths';
LOAD 'ostrel';
SHOW ostrel.allowed_local_fs_paths;
SELECT boot_val, reset_val, source FROM pg_settings WHERE name = 'ostrel.allowed_local_fs_paths';
-- The prefix is not reserved: other names under it stay placeholders.
SET ostrel.not_a_setting_of_ostrel = 'x';
SHOW ostrel.not_a_setting_of_ostrel;
ALTER SYSTEM RESET ostrel.allowed_local_fs_paths;
SELECT pg_reload_conf();
-- Back at the boot value before the next suite starts a backend.
\o /dev/null
SELECT 1 WHERE current_setting('ostrel.allowed_local_fs_paths') <> '/tmp/ostrel' \watch i=0.01 m=1
\o
SHOW ostrel.allowed_local_fs_paths;

DROP EXTENSION ostrel;
