# Object changes survive crashes exactly as their transaction does. Each
# round runs one transaction of random writes and removals over a small
# tree and stops it at one step of the commit protocol, by killing the
# backend there (SIGKILL: the server restarts every backend and recovers)
# or by stopping the whole server in immediate mode while the backend waits
# there. After the restart the transaction's outcome decides: every object
# is in its state from before the transaction if it aborted, in its state
# after it if it committed, never a mix; and once the location was used
# again no temporary and no intent is left.
#
# OSTREL_CRASH_ROUNDS sets the number of rounds (default 100), OSTREL_CRASH_SEED
# the random seed (printed by each run).
use strict;
use warnings FATAL => 'all';
use File::Find;
use IPC::Run;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $rounds = $ENV{OSTREL_CRASH_ROUNDS} // 100;
my $seed = $ENV{OSTREL_CRASH_SEED} // time();
srand($seed);
note("random seed $seed (OSTREL_CRASH_SEED repeats a run)");

my $node = PostgreSQL::Test::Cluster->new('fs_crash');
$node->init;
# Backends killed on purpose restart the server; that is what is tested.
$node->append_conf('postgresql.conf', "restart_after_crash = on\n");
$node->start;
my $root = $node->basedir . '/fsroot';
mkdir $root, 0700 or die "mkdir $root: $!";
$node->safe_psql('postgres', qq{
	CREATE EXTENSION ostrel;
	ALTER SYSTEM SET ostrel.allowed_local_fs_paths = '$root';
	SELECT pg_reload_conf();
	SELECT ostrel.create_storage_location_with_foreign_table('loc', 'file://$root/loc',
	                                                         '{"storage_access": "filesystem"}');
	ALTER FOREIGN TABLE loc_ft OPTIONS (ADD rowid_column 'key');
});
$node->poll_query_until('postgres',
	"SELECT current_setting('ostrel.allowed_local_fs_paths') = '$root'");

my @keys = ('k0', 'k1', 'k2', 'k3', 'd/k4', 'd/k5', 'd/e/k6', 'd/e/k7');

# The objects on disk, key => body, read without the server.
sub on_disk
{
	my %found;
	my $base = "$root/loc";
	return {} unless -d $base;
	find(
		{
			no_chdir => 1,
			wanted => sub {
				return unless -f $File::Find::name;
				my $key = substr($File::Find::name, length($base) + 1);
				return if $key =~ m{(^|/)\.ostrel-tmp-};
				open my $fh, '<', $File::Find::name or die "$File::Find::name: $!";
				local $/;
				$found{$key} = <$fh>;
				close $fh;
			}
		},
		$base);
	return \%found;
}

# Temporaries anywhere below the root, and intents in the data directory.
sub leftovers
{
	my @left;
	find(
		{
			no_chdir => 1,
			wanted => sub {
				my $name = $File::Find::name;
				push @left, substr($name, length($root) + 1) if $name =~ m{/\.ostrel-tmp-[^/]*$};
			}
		},
		$root);
	my $intents = $node->data_dir . '/pg_ostrel/intents';
	if (opendir(my $dh, $intents))
	{
		push @left, map { "intent $_" } grep { !/^\.\.?$/ } readdir($dh);
		closedir $dh;
	}
	return join(', ', sort @left);
}

sub show
{
	my ($state) = @_;
	return join(' ', map { "$_=$state->{$_}" } sort keys %$state);
}

sub quoted { my ($text) = @_; $text =~ s/'/''/g; return "'$text'"; }

# Starts from every key present.
$node->safe_psql('postgres',
	'INSERT INTO loc_ft (key, body) VALUES '
	  . join(', ', map { '(' . quoted($_) . ", 'initial')" } @keys));
is(show(on_disk()), show({ map { $_ => 'initial' } @keys }), 'the tree starts whole');

# OSTREL_CRASH_STEPS (comma-separated) limits the steps tried.
my @steps = ('staged', 'recorded', 'committed', 'applying', 'applied', 'none');
@steps = split(/,/, $ENV{OSTREL_CRASH_STEPS}) if $ENV{OSTREL_CRASH_STEPS};
my %aborts = (staged => 1, recorded => 1);
my %seen;
for my $round (1 .. $rounds)
{
	my $before = on_disk();
	my %after = %$before;
	my @statements;
	for my $key (@keys)
	{
		next if rand() < 0.4;
		my $body = "r$round-" . int(rand(1000));
		if (exists $after{$key} && rand() < 0.4)
		{
			push @statements, 'DELETE FROM loc_ft WHERE key = ' . quoted($key);
			delete $after{$key};
		}
		elsif (exists $after{$key})
		{
			push @statements,
			  'UPDATE loc_ft SET body = convert_to(' . quoted($body) . ", 'UTF8') WHERE key = " . quoted($key);
			$after{$key} = $body;
		}
		else
		{
			push @statements,
			  'INSERT INTO loc_ft (key, body) VALUES (' . quoted($key) . ', ' . quoted($body) . ')';
			$after{$key} = $body;
		}
	}
	if (!@statements)
	{
		push @statements, "INSERT INTO loc_ft (key, body) VALUES ('k0', 'r$round')";
		$after{k0} = "r$round";
	}
	my $step = $steps[ int(rand(@steps)) ];
	my $immediate = $step ne 'none' && rand() < 0.25;
	$seen{ $step . ($immediate ? ' (immediate stop)' : '') }++;
	my $fault = $step eq 'none' ? '' : $step . ($immediate ? ':pause' : '');

	my $script = "SET ostrel.fault_point = '$fault';\nBEGIN;\nSELECT 'xid=' || pg_current_xact_id();\n"
	  . join(";\n", @statements) . ";\nCOMMIT;\n";
	my ($out, $err) = ('', '');
	my $log_offset = -s $node->logfile;
	# From a file: a background process is fed no input until it is pumped.
	my $script_file = $node->basedir . '/round.sql';
	open my $fh, '>', $script_file or die "$script_file: $!";
	print $fh $script;
	close $fh;
	my $psql = IPC::Run::start(
		[ 'psql', '-XAtq', '-d', $node->connstr('postgres'), '-f', $script_file ],
		'<' => \undef, '>' => \$out, '2>' => \$err);
	if ($immediate)
	{
		$node->wait_for_log(qr/paused at fault point \Q$step\E/, $log_offset);
		$node->stop('immediate');
		$psql->finish;
		$node->start;
	}
	else
	{
		$psql->finish;
		$node->poll_query_until('postgres', 'SELECT true') if $step ne 'none';
	}
	my ($xid) = $out =~ /xid=(\d+)/;
	die "round $round: no transaction id (stdout: $out, stderr: $err)" unless defined $xid;

	# A transaction killed before it wrote any WAL record left no trace of
	# its id: to the recovered server it lies in the future.
	my $status = $node->safe_psql('postgres',
		"SELECT CASE WHEN '$xid'::xid8 >= pg_current_xact_id() THEN 'aborted' ELSE pg_xact_status('$xid') END");
	my $expected_status = $aborts{$step} ? 'aborted' : 'committed';
	my $label = "round $round, $step" . ($immediate ? ' (immediate stop)' : '');
	if ($status ne $expected_status)
	{
		fail("$label: the transaction is $status, not $expected_status");
		next;
	}
	# The first use after the crash makes or drops what was pending.
	my $listed = $node->safe_psql('postgres',
		"SELECT string_agg(key || '=' || convert_from(body, 'UTF8'), ' ' ORDER BY key COLLATE \"C\") FROM loc_ft");
	my $expected = show($status eq 'committed' ? \%after : $before);
	if ($listed ne $expected || show(on_disk()) ne $expected)
	{
		fail("$label: expected $expected, listed $listed, on disk " . show(on_disk()));
		next;
	}
	# Writes into each directory sweep what dead writers left there.
	$node->safe_psql('postgres', q{
		INSERT INTO loc_ft (key, body) VALUES ('m', 'm'), ('d/m', 'm'), ('d/e/m', 'm');
		DELETE FROM loc_ft WHERE key IN ('m', 'd/m', 'd/e/m');
	});
	my $left = leftovers();
	if ($left ne '')
	{
		fail("$label: left behind: $left");
		next;
	}
	pass("$label: $status, objects as expected, nothing left behind");
}
note('steps tried: ' . join(', ', map { "$_ x$seen{$_}" } sort keys %seen));

# The sweep of dead writers' temporaries leaves a running writer's alone: a
# write beside an open transaction's staged object does not take it, and
# that transaction still commits its object.
my $live = $node->background_psql('postgres', on_error_stop => 1);
$live->query_safe('BEGIN');
$live->query_safe("INSERT INTO loc_ft (key, body) VALUES ('live/first', 'first')");
$node->safe_psql('postgres', "INSERT INTO loc_ft (key, body) VALUES ('live/second', 'second')");
$live->query_safe('COMMIT');
$live->quit;
is($node->safe_psql('postgres',
		"SELECT string_agg(key || '=' || convert_from(body, 'UTF8'), ' ' ORDER BY key COLLATE \"C\") FROM loc_ft WHERE key LIKE 'live/%'"),
	'live/first=first live/second=second',
	"a write beside a running writer's staged object leaves it to commit");

is($node->safe_psql('postgres', 'SELECT count(*) FROM ostrel.pending_object_changes'),
	'0', 'nothing is pending at the end');
ok(-d $node->data_dir . '/pg_ostrel/intents', 'the intents were looked for where the server keeps them');
$node->stop;
done_testing();
