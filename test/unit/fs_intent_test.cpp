// Intents against real directories: the record survives only whole, applying
// it again changes nothing, a resolver acts by the transaction's outcome and
// leaves alone what its writer still holds, and the sweep of dead writers'
// temporaries never takes one that a committed change still needs.
#include "core/fs/intent.hpp"

#include "core/fs/confine.hpp"
#include "core/fs/staging.hpp"
#include "core/fs/temporaries.hpp"
#include "core/fs/walk.hpp"

#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "temp_tree.hpp"

namespace ostrel::fs {
namespace {

using testing::error_state;
using testing::TempTree;

constexpr std::uint64_t kSystem = 0x1234abcd5678ef00ULL;
constexpr const char* kIntents = "intents";  // the intent directory, in each test's tree

// Roots named in intents, opened as the server opens them.
Fd open_named(const std::string& root) { return open_root(root); }

// A tree whose "intents" directory holds the intents.
struct IntentTree : TempTree {
    IntentTree() { set_intent_directory(*this / kIntents); }
    ~IntentTree() { set_intent_directory(""); }
};

// The files of the tree below `rel`, without temporaries, as key -> contents.
std::map<std::string, std::string> objects(const TempTree& tree, const std::string& rel) {
    std::map<std::string, std::string> found;
    Fd dir = open_confined_directory({tree.path()}, tree / rel, false);
    auto source = walk_tree(dir.get(), {});
    FileEntry entry;
    while (source->next(entry)) found[entry.key] = *source->read_body(entry, 1 << 20);
    return found;
}

std::size_t entries_named(const TempTree& tree, const std::string& rel, std::string_view prefix) {
    std::size_t count = 0;
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir((tree / rel).c_str()), &::closedir);
    if (!listing) return 0;
    while (const dirent* ent = ::readdir(listing.get())) {
        const std::string_view name(ent->d_name);
        if (name != "." && name != ".." && name.substr(0, prefix.size()) == prefix) ++count;
    }
    return count;
}

// A transaction's changes to the table "t": written "a" and "sub/b", "gone"
// removed, all staged as a backend stages them.
struct Staged {
    std::shared_ptr<const TableDir> table;
    Intent intent;
};

Staged stage(const TempTree& tree, std::uint64_t transaction) {
    Staged staged{std::make_shared<const TableDir>(open_table_directory({tree.path()}, tree / "t", true)), {}};
    staged.intent.system_id = kSystem;
    staged.intent.transaction = transaction;
    staged.intent.database = 5;
    for (const auto& [key, body] : std::vector<std::pair<std::string, std::string>>{{"a", "new a"}, {"sub/b", "b"}}) {
        const StagedChange change = stage_write(staged.table, key, body);
        staged.intent.changes.push_back({tree.path(), "t", key, change.temp_name});
    }
    staged.intent.changes.push_back({tree.path(), "t", "gone", std::nullopt});
    return staged;
}

TEST(FsIntent, EncodingRoundTripsAndRefusesAnyDamage) {
    Intent intent{
        kSystem, 7, 3, {{"/srv", "loc/t", "a/b", std::string(kTempPrefix) + "x"}, {"/", "", "c", std::nullopt}}};
    const std::string bytes = encode_intent(intent);
    const std::optional<Intent> back = decode_intent(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->system_id, kSystem);
    EXPECT_EQ(back->transaction, 7u);
    EXPECT_EQ(back->database, 3u);
    ASSERT_EQ(back->changes.size(), 2u);
    EXPECT_EQ(back->changes[0].root, "/srv");
    EXPECT_EQ(back->changes[0].table, "loc/t");
    EXPECT_EQ(back->changes[0].key, "a/b");
    EXPECT_EQ(back->changes[0].temp_name, std::string(kTempPrefix) + "x");
    EXPECT_FALSE(back->changes[1].temp_name);
    // Every truncation (a torn write) and every flipped byte is refused.
    for (std::size_t size = 0; size < bytes.size(); ++size) EXPECT_FALSE(decode_intent(bytes.substr(0, size))) << size;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::string damaged = bytes;
        damaged[i] = static_cast<char>(damaged[i] ^ 0x20);
        EXPECT_FALSE(decode_intent(damaged)) << i;
    }
    // A well-formed record naming what no resolver may touch.
    const std::vector<Intent> hostile{
        {kSystem, 1, 1, {{"/srv", "t", "../escape", std::nullopt}}},
        {kSystem, 1, 1, {{"/srv", "../up", "k", std::nullopt}}},
        {kSystem, 1, 1, {{"relative", "t", "k", std::nullopt}}},
        {kSystem, 1, 1, {{"/srv", "t", "k", std::string("not-a-temporary")}}},
        {kSystem, 1, 1, {{"/srv", "t", "k", std::string(kTempPrefix) + "x/../../y"}}},
    };
    for (const Intent& bad : hostile) EXPECT_FALSE(decode_intent(encode_intent(bad)));
}

TEST(FsIntent, FileNamesRoundTrip) {
    EXPECT_EQ(intent_file_name(kSystem, 42), "1234abcd5678ef00-42");
    const std::optional<IntentName> parsed = parse_intent_file_name("1234abcd5678ef00-18446744073709551615");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->system_id, kSystem);
    EXPECT_EQ(parsed->transaction, 18446744073709551615ULL);
    for (const char* bad : {"", "1234abcd5678ef00-", "1234abcd5678ef00-18446744073709551616", "1234ABCD5678EF00-1",
                            "1234abcd5678ef00-01", "1234abcd5678ef0-1", "working-1234abcd5678ef00-1"})
        EXPECT_FALSE(parse_intent_file_name(bad)) << bad;
}

TEST(FsIntent, CommittedIntentAppliedOnceOrAgainEndsTheSame) {
    IntentTree tree;
    tree.mkdir("t");
    tree.write("t/a", "old a");
    tree.write("t/gone", "g");
    Staged staged = stage(tree, 10);
    // Nothing visible before the commit, also once recorded.
    HeldIntent held = prepare_intent(staged.intent, &open_named);
    EXPECT_EQ(objects(tree, "t"), (std::map<std::string, std::string>{{"a", "old a"}, {"gone", "g"}}));
    EXPECT_EQ(entries_named(tree, std::string(kIntents), "1234abcd5678ef00-10"), 1u);

    const std::map<std::string, std::string> after{{"a", "new a"}, {"sub/b", "b"}};
    apply_intent(staged.intent, &open_named, /*replay=*/false);
    EXPECT_EQ(objects(tree, "t"), after);
    // A crash before the intent was removed: applied again, nothing changes.
    apply_intent(staged.intent, &open_named, /*replay=*/true);
    EXPECT_EQ(objects(tree, "t"), after);
    // Not a replay: a temporary gone is an error, and the other changes are
    // still made.
    EXPECT_EQ(error_state([&] { apply_intent(staged.intent, &open_named, false); }), state::kUndefinedFile);
    finish_intent(std::move(held));
    EXPECT_EQ(entries_named(tree, std::string(kIntents), ""), 0u);
    EXPECT_EQ(entries_named(tree, "t", std::string(kTempPrefix)), 0u);
}

TEST(FsIntent, ResolverActsByOutcomeAndLeavesHeldIntentsAlone) {
    struct Case {
        Outcome outcome;
        std::map<std::string, std::string> expected;
        bool intent_stays;
    };
    const std::map<std::string, std::string> before{{"a", "old a"}, {"gone", "g"}};
    const std::map<std::string, std::string> after{{"a", "new a"}, {"sub/b", "b"}};
    const Case cases[] = {
        {Outcome::kCommitted, after, false},
        {Outcome::kAborted, before, false},
        {Outcome::kInProgress, before, true},
        {Outcome::kUnknown, before, true},
    };
    for (const Case& c : cases) {
        IntentTree tree;
        tree.mkdir("t");
        tree.write("t/a", "old a");
        tree.write("t/gone", "g");
        Staged staged = stage(tree, 20);
        std::optional<HeldIntent> held = prepare_intent(staged.intent, &open_named);
        std::vector<std::uint64_t> asked;
        const auto outcome = [&](std::uint64_t transaction) {
            asked.push_back(transaction);
            return c.outcome;
        };
        // While its writer holds it, nobody else touches it or asks about it.
        EXPECT_TRUE(resolve_intents(kSystem, outcome, &open_named).empty());
        EXPECT_TRUE(asked.empty());
        EXPECT_TRUE(list_intents().at(0).busy);
        held.reset();  // the writer dies: its lock goes with its descriptor

        // Another cluster's intents are not this cluster's to resolve.
        EXPECT_TRUE(resolve_intents(kSystem + 1, outcome, &open_named).empty());
        EXPECT_TRUE(asked.empty());

        const std::vector<Leftover> left = resolve_intents(kSystem, outcome, &open_named);
        EXPECT_EQ(asked, std::vector<std::uint64_t>{20});
        EXPECT_EQ(left.size(), c.intent_stays ? 1u : 0u);
        EXPECT_EQ(objects(tree, "t"), c.expected) << static_cast<int>(c.outcome);
        EXPECT_EQ(entries_named(tree, std::string(kIntents), ""), c.intent_stays ? 1u : 0u);
        // What is resolved leaves no temporary; what stays keeps its own.
        EXPECT_EQ(entries_named(tree, "t", std::string(kTempPrefix)), c.intent_stays ? 1u : 0u);
        EXPECT_EQ(entries_named(tree, "t/sub", std::string(kTempPrefix)), c.intent_stays ? 1u : 0u);
    }
}

TEST(FsIntent, UnreadableIntentIsKeptUnlessItsTransactionAborted) {
    for (const Outcome outcome : {Outcome::kCommitted, Outcome::kAborted}) {
        IntentTree tree;
        tree.mkdir("t");
        tree.mkdir(std::string(kIntents));
        tree.write(std::string(kIntents) + "/" + intent_file_name(kSystem, 30), "torn");
        tree.write(std::string(kIntents) + "/working-" + intent_file_name(kSystem, 31), "half");
        const std::vector<Leftover> left = resolve_intents(
            kSystem, [&](std::uint64_t) { return outcome; }, &open_named);
        EXPECT_EQ(left.size(), outcome == Outcome::kAborted ? 0u : 1u);
        // A working file of a dead writer never committed: it goes.
        EXPECT_FALSE(tree.exists(std::string(kIntents) + "/working-" + intent_file_name(kSystem, 31)));
        EXPECT_EQ(tree.exists(std::string(kIntents) + "/" + intent_file_name(kSystem, 30)),
                  outcome != Outcome::kAborted);
        // While an intent cannot be read, the sweep takes no temporary.
        EXPECT_EQ(temporaries_in_intents().has_value(), outcome == Outcome::kAborted);
    }
}

// An intent directory found empty is looked at again with one stat: any
// entry made since changes its times.
TEST(FsIntent, AnEmptyIntentDirectoryIsListedAgainOnceItChanges) {
    IntentTree tree;
    tree.mkdir(kIntents);
    const struct timespec old_time = {::time(nullptr) - 60, 0};
    const struct timespec both[2] = {old_time, old_time};
    ASSERT_EQ(::utimensat(AT_FDCWD, (tree / kIntents).c_str(), both, 0), 0);
    const auto resolve = [] {
        return resolve_intents(
            kSystem, [](std::uint64_t) { return Outcome::kAborted; }, &open_named);
    };
    EXPECT_TRUE(resolve().empty());
    const std::string dead_working = std::string(kIntents) + "/working-" + intent_file_name(kSystem, 40);
    tree.write(dead_working, "half");
    EXPECT_TRUE(resolve().empty());
    EXPECT_FALSE(tree.exists(dead_working));  // a dead writer's working file: found and removed

    // A time under a second old is not settled: an entry made in the same
    // clock step as the change before it could leave it as it was.
    const struct timespec now = {1000, 500};
    const struct {
        struct timespec modified;
        bool settled;
    } cases[] = {{{998, 0}, true}, {{999, 499}, true}, {{999, 500}, false}, {{1000, 0}, false}, {{1001, 0}, false}};
    for (const auto& c : cases)
        EXPECT_EQ(time_settled(c.modified, now), c.settled) << c.modified.tv_sec << "." << c.modified.tv_nsec;
}

TEST(FsIntent, SweepKeepsTemporariesOfCommittedChangesOfDeadWriters) {
    IntentTree tree;
    tree.mkdir("t");
    // A child process stages two writes, records one of them and dies: as a
    // backend killed after its commit record and before making its changes.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto table = std::make_shared<const TableDir>(open_table_directory({tree.path()}, tree / "t", false));
        const StagedChange recorded = stage_write(table, "recorded", "r");
        stage_write(table, "unrecorded", "u");
        Intent intent{kSystem, 40, 1, {{tree.path(), "t", "recorded", recorded.temp_name}}};
        prepare_intent(intent, &open_named);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const TableDir table = open_table_directory({tree.path()}, tree / "t", false);
    EXPECT_EQ(entries_named(tree, "t", std::string(kTempPrefix)), 2u);
    EXPECT_EQ(remove_stale_temporaries(table.dir.get()), 1u);
    EXPECT_EQ(entries_named(tree, "t", std::string(kTempPrefix)), 1u);
    // Rolled forward later, the change is made.
    EXPECT_TRUE(resolve_intents(
                    kSystem, [](std::uint64_t) { return Outcome::kCommitted; }, &open_named)
                    .empty());
    EXPECT_EQ(objects(tree, "t"), (std::map<std::string, std::string>{{"recorded", "r"}}));
}

}  // namespace
}  // namespace ostrel::fs
