# Credential values never reach the server log. A careful client passes the
# credentials as bound parameters; when the generated CREATE USER MAPPING
# fails (an option given twice), the server logs the error with its
# context, and that context must not hold the statement with the values.
# The error itself stays as clear as before. Nor does the refusal of a
# location that belongs to another role carry them.
use strict;
use warnings FATAL => 'all';
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = PostgreSQL::Test::Cluster->new('secrets');
$node->init;
# Everything an error carries is logged; statements themselves are not
# (a logged statement with its parameters is the client's choice).
$node->append_conf('postgresql.conf', qq{
log_statement = none
log_error_verbosity = verbose
log_min_error_statement = error
});
$node->start;
$node->safe_psql('postgres', q{
	CREATE EXTENSION ostrel;
	CREATE ROLE regress_alice;
	CREATE ROLE regress_bob;
	SET ROLE regress_alice;
	SELECT ostrel.create_storage_location('alice_loc', 's3://alice', NULL, '{"token": "alice-token"}');
});

my $log_offset = -s $node->logfile;
my ($stdout, $stderr);
$node->psql('postgres',
	q{SELECT ostrel.create_storage_location($1, $2, NULL, $3::json) \bind dup_loc s3://dup '{"Token": "dup-secret-1", "token": "dup-secret-2"}' \g},
	stdout => \$stdout, stderr => \$stderr, extra_params => [ '--set', 'VERBOSITY=verbose' ]);
like($stderr, qr/ERROR:  42710: option "token" provided more than once/,
	'an option given twice: the server error reaches the client');
unlike($stderr, qr/dup-secret/, 'an option given twice: no credential value in what the client sees');

$node->psql('postgres',
	q{SET ROLE regress_bob; SELECT ostrel.create_storage_location($1, $2, NULL, $3::json) \bind alice_loc s3://alice '{"token": "bob-secret"}' \g},
	stdout => \$stdout, stderr => \$stderr, extra_params => [ '--set', 'VERBOSITY=verbose' ]);
like($stderr, qr/ERROR:  42710: storage location "alice_loc" already exists and is owned by role "regress_alice"/,
	'a location of another role: the refusal reaches the client');
unlike($stderr, qr/bob-secret/, 'a location of another role: no credential value in what the client sees');

my $log = slurp_file($node->logfile, $log_offset);
like($log, qr/ERROR:  42710: option "token" provided more than once/, 'the log holds the first error');
like($log, qr/ERROR:  42710: storage location "alice_loc" already exists/, 'the log holds the second error');
unlike($log, qr/dup-secret|bob-secret/, 'the log holds no credential value');
unlike($log, qr/CREATE USER MAPPING/, 'the log holds no mapping statement');

$node->stop;
done_testing();
