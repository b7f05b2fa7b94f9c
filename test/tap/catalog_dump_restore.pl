# A dump of a database with locations, restored into a fresh database, brings
# back every location with its options in their meaning, every user
# mapping, the default location and the foreign tables: pg_dump -Fc with
# pg_restore, and a plain-SQL dump with psql, both tools exiting 0. With no
# default set, the restored catalog has none either.
use strict;
use warnings FATAL => 'all';
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = PostgreSQL::Test::Cluster->new('dump');
$node->init;
$node->start;
my $dir = PostgreSQL::Test::Utils::tempdir;

# What must come back, as one text.
my $catalog = q{
	SELECT line FROM (
	SELECT 'location ' || l.name || ' owner ' || s.srvowner::regrole || ' url ' || coalesce(l.url, '-')
	       || ' msl_id ' || coalesce(l.msl_id::text, '-') || ' options ' || coalesce(l.options::jsonb::text, '-')
	FROM ostrel.list_storage_locations() AS l JOIN pg_foreign_server AS s ON s.srvname = l.name
	UNION ALL
	SELECT 'mapping ' || srvname || ' for ' || usename || ' ' || coalesce(array_to_string(umoptions, ','), '-')
	FROM pg_user_mappings
	UNION ALL
	SELECT 'default ' || coalesce(default_storage_location, '(none)') FROM ostrel.get_default_storage_location()
	UNION ALL
	SELECT 'config rows ' || count(*) FROM ostrel.config
	UNION ALL
	SELECT 'table ' || schema_name || '.' || ft_name || ' on ' || server_name || ' ' || array_to_string(ftoptions, ',')
	       || ' (' || (SELECT string_agg(attname || ' ' || format_type(atttypid, atttypmod), ', ' ORDER BY attnum)
	                   FROM pg_attribute
	                   WHERE attrelid = format('%I.%I', schema_name, ft_name)::regclass AND attnum > 0) || ')'
	FROM ostrel.v_foreign_tables) AS catalog(line)
	ORDER BY line COLLATE "C"};

# Dumps $db both ways, restores each into a fresh database and compares.
sub round_trip
{
	my ($db, $what) = @_;
	my $before = $node->safe_psql($db, $catalog);
	my $connstr = $node->connstr($db);

	$node->command_ok([ 'pg_dump', '--format' => 'custom', '--file' => "$dir/$db.dump", '--dbname' => $connstr ],
		"$what: pg_dump -Fc exits 0");
	$node->safe_psql('postgres', "CREATE DATABASE ${db}_fc");
	$node->command_ok([ 'pg_restore', '--dbname' => $node->connstr("${db}_fc"), "$dir/$db.dump" ],
		"$what: pg_restore exits 0");
	is($node->safe_psql("${db}_fc", $catalog), $before, "$what: pg_restore brings the catalog back");

	$node->command_ok([ 'pg_dump', '--format' => 'plain', '--file' => "$dir/$db.sql", '--dbname' => $connstr ],
		"$what: plain pg_dump exits 0");
	$node->safe_psql('postgres', "CREATE DATABASE ${db}_sql");
	$node->command_ok([ 'psql', '--no-psqlrc', '--set' => 'ON_ERROR_STOP=1', '--quiet',
		'--file' => "$dir/$db.sql", '--dbname' => $node->connstr("${db}_sql") ],
		"$what: psql restores the plain dump");
	is($node->safe_psql("${db}_sql", $catalog), $before, "$what: the plain dump brings the catalog back");
	return $before;
}

$node->safe_psql('postgres', q{
	CREATE ROLE regress_alice;
	CREATE ROLE regress_bob;
	CREATE DATABASE full_catalog;
	CREATE DATABASE no_default;
});
$node->safe_psql('full_catalog', q{
	CREATE EXTENSION ostrel;
	CREATE SCHEMA x;
	SELECT ostrel.create_storage_location('loc1', 's3://bucket/data', '{"region": "eu", "Endpoint": "h"}', '{"profile": "reader"}');
	SELECT ostrel.create_storage_location('loc2', 's3://b?x=1', '7d0c4a3e-2a1b-4c5d-8e9f-0a1b2c3d4e5f', '{"msl0id": "not-it", "mslXid": "nor-this", "a": "1=2"}', NULL);
	SELECT ostrel.create_storage_location_with_foreign_table('x.docs', 'file:///srv/docs', '{"tier": "cold"}', '{"key": "k=v"}');
	SELECT ostrel.create_foreign_table('"Odd Name"', 'loc1');
	SET ROLE regress_alice;
	SELECT ostrel.create_storage_location('alice_loc', 's3://alice', NULL, '{"token": "a"}');
	RESET ROLE;
	CREATE USER MAPPING FOR regress_bob SERVER alice_loc OPTIONS (token 'b');
	CREATE USER MAPPING FOR PUBLIC SERVER alice_loc OPTIONS (shared 's');
	SELECT ostrel.set_default_storage_location('loc2');
});
my $full = round_trip('full_catalog', 'locations with a default');
like($full, qr/^default loc2$/m, 'the compared catalog holds the default');
like($full, qr/^location loc2 owner \S+ url s3:\/\/b\?x=1 msl_id 7d0c4a3e-2a1b-4c5d-8e9f-0a1b2c3d4e5f options \{"a": "1=2", "msl0id": "not-it", "mslxid": "nor-this"\}$/m,
	'the compared catalog holds the options as read');
like($full, qr/^table x\.docs_ft on x\.docs path=\/ \(key text, size bigint, last_modified timestamp with time zone, body bytea\)$/m,
	'the compared catalog holds the foreign tables');

$node->safe_psql('no_default', q{
	CREATE EXTENSION ostrel;
	SELECT ostrel.create_storage_location('only', 's3://only');
});
my $none = round_trip('no_default', 'locations without a default');
like($none, qr/^config rows 1\ndefault \(none\)$/m, 'without a default the one configuration row holds none');

$node->stop;
done_testing();
