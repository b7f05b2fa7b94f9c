# Object-store changes survive crashes exactly as their transaction does.
# Each round runs one transaction of random writes and removals and kills
# the backend at one step: in a statement once an upload is sent, or in the
# commit (after the record of the changes is written, after the commit
# record, after the changes are made).
# After the server's restart the transaction's outcome decides: every
# object is in its state from before the transaction if it aborted, in its
# state after it if it committed, never a mix; and once the location was
# used again no record and no unfinished upload is left.
#
# Needs the local S3 server (scripts/test-s3.sh runs it): S3_ENDPOINT,
# AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, S3_BUCKET and OSTREL_S3_PROBE in
# the environment. OSTREL_S3_CRASH_ROUNDS sets the number of rounds (default
# 12), OSTREL_CRASH_SEED the random seed.
use strict;
use warnings FATAL => 'all';
use IPC::Run;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

for my $name (qw(S3_ENDPOINT AWS_ACCESS_KEY_ID AWS_SECRET_ACCESS_KEY S3_BUCKET OSTREL_S3_PROBE))
{
	plan skip_all => "$name is not set (scripts/test-s3.sh sets it)" unless $ENV{$name};
}
my $rounds = $ENV{OSTREL_S3_CRASH_ROUNDS} // 12;
my $seed = $ENV{OSTREL_CRASH_SEED} // time();
srand($seed);
note("random seed $seed (OSTREL_CRASH_SEED repeats a run)");

my ($endpoint, $bucket, $probe) = @ENV{qw(S3_ENDPOINT S3_BUCKET OSTREL_S3_PROBE)};
my $prefix = "crash-$$/";

my $node = PostgreSQL::Test::Cluster->new('s3_crash');
$node->init;
$node->append_conf('postgresql.conf', "restart_after_crash = on\n");
$node->start;
$node->safe_psql('postgres', qq{
	CREATE EXTENSION ostrel;
	ALTER SYSTEM SET ostrel.allowed_s3_endpoints = '$endpoint';
	SELECT pg_reload_conf();
	SELECT ostrel.create_storage_location_with_foreign_table('loc', 's3://$bucket/$prefix',
	  json_build_object('storage_access', 's3', 'endpoint', '$endpoint', 'region', 'default'),
	  json_build_object('access_key_id', '$ENV{AWS_ACCESS_KEY_ID}', 'secret_access_key', '$ENV{AWS_SECRET_ACCESS_KEY}'));
	ALTER FOREIGN TABLE loc_ft OPTIONS (ADD rowid_column 'key');
});
$node->poll_query_until('postgres', "SELECT current_setting('ostrel.allowed_s3_endpoints') = '$endpoint'");

my @keys = ('k0', 'k1', 'k2', 'd/k3', 'd/k4', 'd/e/k5');

# A request of the bucket through the probe: the HTTP status and the body.
sub store_request
{
	my ($key, @params) = @_;
	my ($out, $err) = run_command([ $probe, 'fetch', 'GET', $endpoint, 'path', $bucket, $key, @params ]);
	my ($status, $body) = split(/\n/, $out, 2);
	return ($status, $body // '');
}

# The objects under the location's prefix, key => body, read from the store
# without the server.
sub in_store
{
	my ($status, $listing) = store_request('', 'list-type=2', 'encoding-type=url', "prefix=$prefix");
	die "listing failed: $status" unless $status eq '200';
	my %found;
	my ($lines, $lerr);
	IPC::Run::run([ $probe, 'list' ], '<', \$listing, '>', \$lines, '2>', \$lerr) or die "list: $lerr";
	for my $line (split /\n/, $lines)
	{
		my @f = split /\t/, $line;
		next unless @f == 4;
		my $key = substr($f[0], length($prefix));
		my ($s, $body) = store_request($f[0]);
		$found{$key} = $body if $s eq '200';
	}
	return \%found;
}

sub unfinished_uploads
{
	my ($status, $body) = store_request('', 'uploads=', "prefix=$prefix");
	return scalar(() = $body =~ /<UploadId>/g);
}

sub records_left
{
	my $dir = $node->data_dir . '/pg_ostrel/intents-s3';
	return 0 unless -d $dir;
	opendir(my $dh, $dir) or die "$dir: $!";
	my @names = grep { !/^\.\.?$/ } readdir($dh);
	closedir $dh;
	return scalar @names;
}

sub show { my ($state) = @_; return join(',', map { "$_=$state->{$_}" } sort keys %$state); }

my @steps = ('uploaded', 'recorded', 'committed', 'applied');
my %seen;
for my $round (1 .. $rounds)
{
	my $before = in_store();
	my %after = %$before;
	my @statements;
	my %written;
	for my $i (1 .. 1 + int(rand(4)))
	{
		my $key = $keys[ int(rand(@keys)) ];
		# An object written earlier in the transaction cannot be deleted
		# before the commit (refused): only others are. The first statement
		# writes, so that every round reaches the step it stops at.
		if ($i > 1 && !$written{$key} && rand() < 0.3)
		{
			push @statements, "DELETE FROM loc_ft WHERE key = '$key';";
			delete $after{$key};
		}
		else
		{
			my $body = "r$round-$i";
			push @statements, "INSERT INTO loc_ft (key, body) VALUES ('$key', '$body');";
			$after{$key} = $body;
			$written{$key} = 1;
		}
	}
	my $step = $steps[ ($round - 1) % @steps ];
	$seen{$step}++;
	my ($stdout, $stderr);
	$node->psql('postgres',
		"SET ostrel.fault_point = '$step'; BEGIN; SELECT pg_current_xact_id(); "
		  . join(' ', @statements) . ' COMMIT;',
		stdout => \$stdout, stderr => \$stderr);
	my ($xid) = $stdout =~ /^(\d+)$/m;
	die "no transaction id in: $stdout $stderr" unless defined $xid;
	$node->poll_query_until('postgres', 'SELECT true') or die "the server did not come back";
	my $outcome = $node->safe_psql('postgres', "SELECT pg_xact_status('$xid'::xid8)");
	my $listed = $node->safe_psql('postgres',
		"SELECT DISTINCT state FROM ostrel.pending_object_changes WHERE root = '$endpoint' AND directory = '$bucket'");
	# Killed in a statement, the transaction left no record of a commit.
	is($listed, $step eq 'uploaded' ? '' : $outcome, "round $round: what is listed as pending");
	# Using the location resolves what the killed backend left.
	$node->safe_psql('postgres', 'SELECT count(*) FROM loc_ft');
	my $want = $outcome eq 'committed' ? \%after : $before;
	is(show(in_store()), show($want), "round $round ($step, $outcome): the store holds the "
		  . ($outcome eq 'committed' ? 'changes' : 'state before'));
	is(records_left(), 0, "round $round: no record left");
	is($node->safe_psql('postgres', 'SELECT count(*) FROM ostrel.pending_object_changes'), '0',
		"round $round: nothing listed as pending");
	is(unfinished_uploads(), 0, "round $round: no unfinished upload left");
}
ok($seen{$_}, "a round stopped at $_") for @steps;

$node->safe_psql('postgres', 'DELETE FROM loc_ft');
$node->stop;
done_testing();
