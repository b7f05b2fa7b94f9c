# Two sessions write the same key of a filesystem location in overlapping
# transactions: the object is always one whole body, the later COMMIT wins
# whatever the order of the writes, a removal commits like a write, a
# commit that fails its serialization check writes nothing, and no
# temporary stays behind.
use strict;
use warnings FATAL => 'all';
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = PostgreSQL::Test::Cluster->new('fs_writes');
$node->init;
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

my $s1 = $node->background_psql('postgres', on_error_stop => 1);
my $s2 = $node->background_psql('postgres', on_error_stop => 1);

# The object's body as (letter, length) pairs: one pair for a whole body.
sub runs
{
	return $node->safe_psql('postgres', q{
		SELECT coalesce(string_agg(DISTINCT b, ','), 'missing') || ' ' || coalesce(max(size), 0)
		FROM loc_ft, regexp_split_to_table(convert_from(body, 'UTF8'), '') AS b
		WHERE key = 'same'});
}

sub write_body
{
	my ($session, $letter) = @_;
	$session->query_safe("INSERT INTO loc_ft (key, body) "
		  . "VALUES ('same', convert_to(repeat('$letter', 300000), 'UTF8'))");
}

# Written in one order, committed in the other: the later commit wins.
$s1->query_safe('BEGIN');
$s2->query_safe('BEGIN');
write_body($s1, 'a');
write_body($s2, 'b');
$s2->query_safe('COMMIT');
is(runs(), 'b 300000', 'the first commit is visible whole');
$s1->query_safe('COMMIT');
is(runs(), 'a 300000', 'the later commit wins although it wrote first');

# An UPDATE and a DELETE in overlapping transactions: the later commit wins.
$s1->query_safe('BEGIN');
$s2->query_safe('BEGIN');
$s1->query_safe("UPDATE loc_ft SET body = convert_to(repeat('c', 1000), 'UTF8') WHERE key = 'same'");
$s2->query_safe("DELETE FROM loc_ft WHERE key = 'same'");
$s1->query_safe('COMMIT');
is(runs(), 'c 1000', 'the update commits whole');
$s2->query_safe('COMMIT');
is(runs(), 'missing 0', 'the later removal wins');

# Repeated overlapping writers never leave a torn object.
for my $round (1 .. 5)
{
	$s1->query_safe('BEGIN');
	$s2->query_safe('BEGIN');
	write_body($s1, 'x');
	write_body($s2, 'y');
	$s1->query_safe('COMMIT');
	$s2->query_safe('COMMIT');
}
is(runs(), 'y 300000', 'after five rounds the last commit is there, whole');

# A commit that fails after the pre-commit step (here the serialization
# check of two SERIALIZABLE transactions in the write-skew pattern) leaves no
# object written: the one whose COMMIT fails also wrote an object.
$node->safe_psql('postgres', q{
	CREATE TABLE doctors (name text PRIMARY KEY, on_call boolean);
	INSERT INTO doctors VALUES ('alice', true), ('bob', true);
});
# (A session that stays after its error.)
my $s3 = $node->background_psql('postgres', on_error_stop => 0);
$s1->query_safe('BEGIN ISOLATION LEVEL SERIALIZABLE');
$s3->query_safe('BEGIN ISOLATION LEVEL SERIALIZABLE');
$s1->query_safe('SELECT count(*) FROM doctors WHERE on_call');
$s3->query_safe('SELECT count(*) FROM doctors WHERE on_call');
$s1->query_safe("UPDATE doctors SET on_call = false WHERE name = 'alice'");
$s3->query_safe("UPDATE doctors SET on_call = false WHERE name = 'bob'");
$s3->query_safe("INSERT INTO loc_ft (key, body) VALUES ('skew', 'from the failed commit')");
$s1->query_safe('COMMIT');
my ($out, $ret) = $s3->query('COMMIT');
isnt($ret, 0, 'the second COMMIT fails');
like($s3->{stderr}, qr/could not serialize access/, 'its serialization check failed it');
is($node->safe_psql('postgres', "SELECT count(*) FROM loc_ft WHERE key = 'skew'"),
	'0', 'the failed commit wrote no object');
ok(!-e "$root/loc/skew", 'nor any file under the key');

my @temps = glob("$root/loc/.ostrel-tmp-*");
is(scalar(@temps), 0, 'no temporary is left');

$s1->quit;
$s2->quit;
$s3->quit;
$node->stop;
done_testing();
