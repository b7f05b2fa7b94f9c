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

-- RESET ALL leaves it alone; RESET reverts it.
RESET ALL;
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
-- Give the postmaster a moment to re-read its configuration before forking.
SELECT pg_sleep(1);
\c
SELECT setting FROM pg_settings WHERE name = 'ostrel.allowed_local_fs_paths';
LOAD 'ostrel';
SHOW ostrel.allowed_local_fs_paths;
SELECT boot_val, reset_val, source FROM pg_settings WHERE name = 'ostrel.allowed_local_fs_paths';
ALTER SYSTEM RESET ostrel.allowed_local_fs_paths;
SELECT pg_reload_conf();

DROP EXTENSION ostrel;
