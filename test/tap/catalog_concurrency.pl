# Concurrent catalog calls on one location name run one after the other.
# Session 1 makes a call inside an open transaction; session 2 then calls on
# the same name and must be seen waiting for session 1's lock on that name
# (pg_locks, pg_stat_activity); once session 1 commits, session 2's call
# must behave as if it had started afterwards, and nothing may end in an
# internal error (XX000). Calls on other names never wait, whatever
# advisory locks another session holds; and a location that another role
# created after a session's snapshot is not taken over unchecked.
use strict;
use warnings FATAL => 'all';
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = PostgreSQL::Test::Cluster->new('concurrency');
$node->init;
$node->start;
$node->safe_psql('postgres', q{
	CREATE EXTENSION ostrel;
	CREATE ROLE regress_alice SUPERUSER;
	CREATE ROLE regress_bob SUPERUSER;
	CREATE ROLE regress_carol SUPERUSER;
	GRANT regress_alice TO regress_bob;
});

my $s1 = $node->background_psql('postgres', on_error_stop => 0);
my $s2 = $node->background_psql('postgres', on_error_stop => 0);
$s1->query_safe("SET ROLE regress_alice");
$s2->query_safe("SET ROLE regress_bob");
$s1->query_safe("\\set VERBOSITY verbose");
$s2->query_safe("\\set VERBOSITY verbose");
my $s1_pid = $s1->query_safe('SELECT pg_backend_pid()');
my $s2_pid = $s2->query_safe('SELECT pg_backend_pid()');

# Runs $first in an open transaction of session 1, starts $second in session
# 2, checks that it waits for an advisory lock held by session 1, commits
# session 1 and returns what session 2 printed (stdout, stderr).
sub interleave
{
	my ($name, $first, $second) = @_;
	$s1->{stderr} = '';
	$s2->{stderr} = '';
	$s1->query_safe("BEGIN");
	$s1->query_safe($first);
	$s2->query_until(qr/started/, "\\echo started\n$second;\n");
	ok( $node->poll_query_until(
			'postgres', qq{
			SELECT count(*) = 1
			FROM pg_locks AS l JOIN pg_stat_activity AS a ON a.pid = l.pid
			WHERE l.pid = $s2_pid AND l.locktype = 'advisory' AND NOT l.granted
			  AND a.wait_event_type = 'Lock' AND a.wait_event = 'advisory'
			  AND EXISTS (SELECT 1 FROM pg_locks AS h
			              WHERE h.pid = $s1_pid AND h.locktype = 'advisory' AND h.granted
			                AND h.classid = l.classid AND h.objid = l.objid
			                AND h.objsubid = l.objsubid)}),
		"$name: session 2 waits for session 1's lock on the name");
	$s1->query_safe("COMMIT");
	my ($out) = $s2->query("");
	my $err = $s2->{stderr};
	$s2->{stderr} = '';
	unlike($err, qr/XX000/, "$name: no internal error");
	return ($out, $err);
}

sub location
{
	my ($name) = @_;
	return $node->safe_psql('postgres',
		"SELECT url || ' ' || coalesce(credentials::text, '-') FROM ostrel.get_storage_location('$name')");
}

sub mappings
{
	my ($name) = @_;
	return $node->safe_psql('postgres',
		"SELECT string_agg(usename || ' ' || array_to_string(umoptions, ','), '; ' ORDER BY usename)
		 FROM pg_user_mappings WHERE srvname = '$name'");
}

my ($out, $err);

# A delete racing a committed delete: the second finds nothing.
$node->safe_psql('postgres', "SET ROLE regress_alice; SELECT ostrel.create_storage_location('loc_a', 's3://a', NULL, '{\"token\": \"a\"}')");
($out, $err) = interleave('delete after delete',
	"SELECT ostrel.delete_storage_location('loc_a')",
	"SELECT ostrel.delete_storage_location('loc_a')");
like($err, qr/NOTICE:  00000: Server "loc_a" does not exist, skipping/, 'delete after delete: only a notice');
unlike($err, qr/ERROR/, 'delete after delete: no error');

# An update racing a committed delete: the update's create still happens.
$node->safe_psql('postgres', "SET ROLE regress_alice; SELECT ostrel.create_storage_location('loc_b', 's3://b', NULL, '{\"token\": \"b\"}')");
($out, $err) = interleave('update after delete',
	"SELECT ostrel.delete_storage_location('loc_b')",
	"SELECT ostrel.update_storage_location('loc_b', 's3://b2', NULL, '{\"token\": \"b2\"}')");
unlike($err, qr/ERROR/, 'update after delete: no error');
is(location('loc_b'), 's3://b2 {"token": "b2"}', 'update after delete: the updated location exists');

# Two creates of one name by two roles, the second having the first one's
# privileges: the second takes the existing-server path and still writes
# its own mapping.
($out, $err) = interleave('create after create',
	"SELECT ostrel.create_storage_location('loc_c', 's3://c', NULL, '{\"token\": \"alice\"}')",
	"SELECT ostrel.create_storage_location('loc_c', 's3://c', NULL, '{\"token\": \"bob\"}')");
like($err, qr/NOTICE:  42710: server "loc_c" already exists, skipping/, 'create after create: server exists, skipping');
unlike($err, qr/ERROR/, 'create after create: no error');
is(mappings('loc_c'), 'regress_alice token=alice; regress_bob token=bob', 'create after create: both mappings written');

# The same by a role without the first's privileges: once the first
# create has committed, the second sees the location and is refused.
$s2->query_safe("SET ROLE regress_carol");
($out, $err) = interleave('create after create by a stranger',
	"SELECT ostrel.create_storage_location('loc_j', 's3://j', NULL, '{\"token\": \"alice\"}')",
	"SELECT ostrel.create_storage_location('loc_j', 's3://j', NULL, '{\"token\": \"carol\"}')");
like($err, qr/ERROR:  42710: storage location "loc_j" already exists and is owned by role "regress_alice"/,
	'create after create by a stranger: refused');
is(mappings('loc_j'), 'regress_alice token=alice', 'create after create by a stranger: no mapping written');
$s2->query_safe("SET ROLE regress_bob");

# Under repeatable read, a location created by another role after the
# transaction's snapshot is invisible to the call's own check; the server
# refuses to create it again instead of the call taking it over.
$s2->query_safe("SET ROLE regress_carol");
$s2->query_safe("BEGIN ISOLATION LEVEL REPEATABLE READ");
$s2->query_safe("SELECT count(*) FROM pg_foreign_server");
$node->safe_psql('postgres', q{SET ROLE regress_alice;
	SELECT ostrel.create_storage_location('loc_i', 's3://i', NULL, '{"token": "alice"}');
	GRANT USAGE ON FOREIGN SERVER loc_i TO PUBLIC});
$s2->{stderr} = '';
$s2->query(qq{SELECT ostrel.create_storage_location('loc_i', 's3://i', NULL, '{"token": "carol"}')});
like($s2->{stderr}, qr/ERROR:  42710: server "loc_i" already exists/, 'snapshot before the server: refused');
$s2->{stderr} = '';
$s2->query_safe("COMMIT");
$s2->query_safe("SET ROLE regress_bob");
is(mappings('loc_i'), 'regress_alice token=alice', 'snapshot before the server: no mapping written');

# A create racing a committed delete: the create makes a new location.
$node->safe_psql('postgres', "SET ROLE regress_alice; SELECT ostrel.create_storage_location('loc_d', 's3://d', NULL, '{\"token\": \"d\"}')");
($out, $err) = interleave('create after delete',
	"SELECT ostrel.delete_storage_location('loc_d')",
	"SELECT ostrel.create_storage_location('loc_d', 's3://d2', NULL, '{\"token\": \"d2\"}')");
unlike($err, qr/ERROR/, 'create after delete: no error');
is(location('loc_d'), 's3://d2 {"token": "d2"}', 'create after delete: the new location exists');
is(mappings('loc_d'), 'regress_bob token=d2', 'create after delete: only the new mapping');

# A default set while the location is being deleted: refused once the
# delete has committed, the default unchanged.
$node->safe_psql('postgres', "SET ROLE regress_alice; SELECT ostrel.create_storage_location('loc_e', 's3://e')");
($out, $err) = interleave('default after delete',
	"SELECT ostrel.delete_storage_location('loc_e')",
	"SELECT ostrel.set_default_storage_location('loc_e')");
like($err, qr/ERROR:  P0001: Storage location "loc_e" does not exist/, 'default after delete: refused');
is($node->safe_psql('postgres', 'SELECT default_storage_location IS NULL FROM ostrel.config'), 't',
	'default after delete: default unchanged');

# A foreign table created while its server is being deleted: the server's
# missing-object error, and no table left on a dropped server.
$node->safe_psql('postgres', "SET ROLE regress_alice; SELECT ostrel.create_storage_location('loc_f', 's3://f')");
($out, $err) = interleave('table after delete',
	"SELECT ostrel.delete_storage_location('loc_f')",
	"SELECT ostrel.create_foreign_table('f_ft', 'loc_f')");
like($err, qr/ERROR:  42704: server "loc_f" does not exist/, 'table after delete: server does not exist');
is($node->safe_psql('postgres', "SELECT to_regclass('f_ft') IS NULL"), 't', 'table after delete: no table');

# The locks of one name do not block another: session 1 holds, in an open
# transaction, the lock of a location it creates and the 1024 advisory keys
# (1869837426, 0 to 1023); session 2 creates, updates, sets as default,
# gives a table and deletes another location without waiting (a wait would
# end in a lock timeout).
$s1->query_safe("BEGIN");
$s1->query_safe("SELECT count(pg_advisory_xact_lock(1869837426, b)) FROM generate_series(0, 1023) AS b");
$s1->query_safe("SELECT ostrel.create_storage_location('loc_g', 's3://g')");
$s2->{stderr} = '';
$s2->query(q{SET lock_timeout = '5s';
	SELECT ostrel.create_storage_location('loc_h', 's3://h', NULL, '{"token": "h"}');
	SELECT ostrel.update_storage_location('loc_h', 's3://h2', NULL, '{"token": "h2"}');
	SELECT ostrel.set_default_storage_location('loc_h');
	SELECT ostrel.create_foreign_table('h_ft', 'loc_h');
	SELECT count(*) FROM ostrel.list_storage_locations();
	SELECT ostrel.delete_storage_location('loc_h');
	RESET lock_timeout});
unlike($s2->{stderr}, qr/ERROR/, 'other names: no wait for the locks session 1 holds');
is($node->safe_psql('postgres', "SELECT default_storage_location FROM ostrel.config"), 'loc_h',
	'other names: the calls did their work');
$s1->query_safe("COMMIT");
is(location('loc_g'), 's3://g -', 'other names: the holding session created its location');

$s1->quit;
$s2->quit;
$node->stop;
done_testing();
