-- Loading the module installs the crypto provider and says so at DEBUG1.
-- The library is not yet loaded in this backend.
SET client_min_messages = debug1;
LOAD 'ostrel';
RESET client_min_messages;

-- The initialisation ran once: loading again in the same backend installs
-- nothing and reports nothing, and the setting registered before stays.
SET client_min_messages = debug1;
LOAD 'ostrel';
RESET client_min_messages;
SHOW ostrel.allowed_local_fs_paths;
