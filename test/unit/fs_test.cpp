// The filesystem core against real directories under a fresh temporary tree:
// confinement (escape attempts through keys, roots, links and swapped
// directories), the ordered and pruned walk, the scan plan built from quals,
// staged writes, and the sweep of dead writers' temporaries.
#include "core/fs/confine.hpp"
#include "core/fs/staging.hpp"
#include "core/fs/temporaries.hpp"
#include "core/fs/walk.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "temp_tree.hpp"

namespace ostrel::fs {
namespace {

using testing::error_state;
using testing::TempTree;

std::vector<std::string> keys_of(FileSource& source) {
    std::vector<std::string> keys;
    FileEntry entry;
    while (source.next(entry)) keys.push_back(entry.key);
    return keys;
}

TEST(FsPaths, RootsUrlsAndTablePaths) {
    EXPECT_EQ(parse_allowed_roots("/srv/a:/srv/b/"), (std::vector<std::string>{"/srv/a", "/srv/b"}));
    EXPECT_EQ(parse_allowed_roots("::/x//y::relative:/p/../q:/"), (std::vector<std::string>{"/x/y", "/"}));
    EXPECT_TRUE(parse_allowed_roots("").empty());

    EXPECT_EQ(location_directory("file:///srv/docs/"), "/srv/docs");
    EXPECT_EQ(location_directory("file:///"), "/");
    // "localhost" is this machine, as the empty host is; no other host is.
    EXPECT_EQ(location_directory("file://localhost/srv/docs"), "/srv/docs");
    EXPECT_EQ(location_directory("file://LocalHost//srv//docs/"), "/srv/docs");
    EXPECT_EQ(location_directory("file://localhost/"), "/");
    for (const char* url :
         {"s3://bucket/x", "file://relative", "file:///a/../b", "/srv/docs", "file:", "file://localhost",
          "file://localhost:80/x", "file://localhostx/y", "file://otherhost/x", "file://127.0.0.1/x",
          "file://user@localhost/x", "file://localhost/a/../b", "file://localhost./x"})
        EXPECT_EQ(error_state([&] { location_directory(url); }), state::kFdwInvalidOptionValue) << url;

    EXPECT_EQ(relative_components("/", "path"), std::vector<std::string>{});
    EXPECT_EQ(relative_components("/a//b/", "path"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(error_state([] { relative_components("/a/../..", "path"); }), state::kFdwInvalidOptionValue);
    EXPECT_EQ(error_state([] { relative_components(std::string("a\0b", 3), "path"); }), state::kFdwInvalidOptionValue);
}

// root/ holds the location; outside/ holds what must stay unreachable.
class FsConfinement : public ::testing::Test {
protected:
    void SetUp() override {
        tree.mkdir("root");
        tree.mkdir("outside");
        tree.write("outside/secret", "secret");
        tree.mkdir("root/loc");
        tree.write("root/loc/plain", "plain");
        tree.link(tree / "outside/secret", "root/loc/file-link");
        tree.link(tree / "outside", "root/loc/dir-link");
        tree.link("../../outside", "root/loc/relative-link");
        tree.link(tree / "outside", "root/escape");
        roots = {tree / "root"};
    }
    TempTree tree;
    std::vector<std::string> roots;
};

TEST_F(FsConfinement, TableDirectoriesStayBelowTheRoots) {
    EXPECT_NO_THROW(open_confined_directory(roots, tree / "root/loc", false));
    EXPECT_NO_THROW(open_confined_directory(roots, tree / "root", false));
    const struct {
        std::vector<std::string> roots;
        std::string directory;
        std::int32_t state;
    } cases[] = {
        {roots, tree / "outside", state::kInsufficientPrivilege},
        {roots, tree / "rootsibling", state::kInsufficientPrivilege},  // a name prefix is not a parent
        {roots, tree / "root/escape", state::kInsufficientPrivilege},  // a link below the root
        {roots, tree / "root/loc/dir-link", state::kInsufficientPrivilege},
        {roots, tree / "root/escape/deeper", state::kInsufficientPrivilege},
        {roots, tree / "root/missing", state::kUndefinedFile},
        {roots, tree / "root/loc/plain/below-a-file", state::kWrongObjectType},
        {{}, tree / "root/loc", state::kInsufficientPrivilege},  // an empty setting allows nothing
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_state([&] { open_confined_directory(c.roots, c.directory, false); }), c.state) << c.directory;
    // Creating missing directories never goes through a link either.
    EXPECT_EQ(error_state([&] { open_confined_directory(roots, tree / "root/escape/new", true); }),
              state::kInsufficientPrivilege);
    EXPECT_FALSE(tree.exists("outside/new"));
    EXPECT_NO_THROW(open_confined_directory(roots, tree / "root/new/deeper", true));
    EXPECT_TRUE(tree.exists("root/new/deeper"));
}

// Of nested roots the deepest that contains the directory is used, whatever
// the order: the administrator's link as a root of its own is followed even
// where a shallower root would refuse it as a link below itself.
TEST_F(FsConfinement, TheDeepestRootWins) {
    tree.mkdir("real");
    tree.mkdir("real/sub");
    tree.write("real/sub/file", "f");
    tree.link(tree / "real", "root/linkdir");
    const std::string root = tree / "root", linked = tree / "root/linkdir";
    for (const std::vector<std::string>& order :
         {std::vector<std::string>{root, linked}, std::vector<std::string>{linked, root},
          std::vector<std::string>{root, linked, root}}) {
        Fd dir = open_confined_directory(order, linked + "/sub", false);
        EXPECT_EQ(keys_of(*walk_tree(dir.get(), {})), std::vector<std::string>{"file"}) << order.front();
        // Below the shallower root only, the link is still not followed.
        EXPECT_EQ(error_state([&] { open_confined_directory(order, root + "/escape", false); }),
                  state::kInsufficientPrivilege);
    }
}

// A root, and every directory from it down to the table's directory, must be
// changeable by nobody but root and this process's user.
TEST_F(FsConfinement, RootsAndTheirDirectoriesMustBeSafe) {
    const struct {
        std::string dir;
        mode_t mode;
    } dirs[] = {{"r755", 0755},        {"r777", 0777},
                {"r770", 0770},        {"r775", 0775},
                {"r1777", 01777},      {"r757", 0757},
                {"r1700", 01700},      {"mid", 0700},
                {"mid/open", 0777},    {"mid/open/t", 0700},
                {"mid/ok", 0755},      {"mid/ok/t777", 0777},
                {"mid/ok/t755", 0755}, {"mid/ok/t755/below", 0777}};
    for (const auto& d : dirs) {
        tree.mkdir(d.dir);
        ASSERT_EQ(::chmod((tree / d.dir).c_str(), d.mode), 0) << d.dir;
    }
    tree.link(tree / "r755", "own-link");
    tree.link("r777", "link-to-unsafe");
    tree.link("own-link", "link-to-link");
    tree.link("../r755/", "mid/relative-link");
    tree.link("loop-b", "loop-a");
    tree.link("loop-a", "loop-b");
    tree.write("file", "x");
    const struct {
        std::string root, directory;
        std::int32_t state;
    } cases[] = {
        {"r755", "", 0},
        {"r1700", "", 0},
        {"own-link", "", 0},           // this user's link, to a safe directory
        {"link-to-link", "", 0},       // a chain of them
        {"mid/relative-link", "", 0},  // relative to the link's directory
        {"r777", "", state::kInsufficientPrivilege},
        {"r770", "", state::kInsufficientPrivilege},
        {"r775", "", state::kInsufficientPrivilege},
        {"r757", "", state::kInsufficientPrivilege},
        {"r1777", "", state::kInsufficientPrivilege},  // sticky, as /tmp: still refused
        {"link-to-unsafe", "", state::kInsufficientPrivilege},
        {"mid", "/open/t", state::kInsufficientPrivilege},   // a directory on the way
        {"mid", "/ok/t777", state::kInsufficientPrivilege},  // the table's directory itself
        {"mid", "/ok/t755", 0},  // what lies below the table's directory is not a root's matter
        {"loop-a", "", state::kIoError},
        {"file", "", state::kIoError},
        {"missing", "", state::kUndefinedFile},
    };
    for (const auto& c : cases) {
        const std::string root = tree / c.root;
        EXPECT_EQ(error_state([&] { open_confined_directory({root}, root + c.directory, false); }), c.state)
            << c.root << c.directory;
    }
    // Writes are refused alike, before anything is made.
    EXPECT_EQ(error_state([&] { open_confined_directory({tree / "r777"}, tree / "r777/new", true); }),
              state::kInsufficientPrivilege);
    EXPECT_FALSE(tree.exists("r777/new"));
    try {
        open_confined_directory({tree / "mid"}, tree / "mid/open/t", false);
        ADD_FAILURE() << "no error";
    } catch (const FsError& error) {
        EXPECT_EQ(std::string(error.what()), "the directory \"open\" below the root \"" + (tree / "mid") +
                                                 "\" of ostrel.allowed_local_fs_paths is writable by group or others");
    }
}

// A kept table is used again only while its path still leads, level by level
// and without a link, to the directories held, and each still passes the
// owner and mode checks; otherwise it is opened again, with the errors of a
// first opening.
TEST_F(FsConfinement, KeptTablesAreCheckedBeforeEachUse) {
    tree.mkdir("root/a");
    tree.mkdir("root/a/b");
    tree.write("root/a/b/first", "1");
    const std::string dir = tree / "root/a/b";
    const auto keys_in = [](const std::shared_ptr<const TableDir>& table) {
        return keys_of(*walk_tree(table->dir.get(), {}));
    };
    const auto rename = [&](const std::string& from, const std::string& to) {
        ASSERT_EQ(::rename((tree / from).c_str(), (tree / to).c_str()), 0) << from;
    };
    OpenTables kept(2);
    const std::shared_ptr<const TableDir> first = kept.open(roots, dir, false);
    EXPECT_EQ(kept.open(roots, dir, false).get(), first.get());  // kept: the same descriptors
    EXPECT_EQ(kept.descriptors(), 3u);                           // the root, a, and b

    // A directory on the way swapped for a link to the outside.
    rename("root/a", "a-away");
    tree.link(tree / "a-away", "root/a");
    EXPECT_EQ(error_state([&] { kept.open(roots, dir, false); }), state::kInsufficientPrivilege);
    EXPECT_EQ(kept.descriptors(), 0u);
    ASSERT_EQ(::unlink((tree / "root/a").c_str()), 0);
    rename("a-away", "root/a");
    const std::shared_ptr<const TableDir> again = kept.open(roots, dir, false);
    EXPECT_NE(again.get(), first.get());
    EXPECT_EQ(keys_in(again), std::vector<std::string>{"first"});

    // A directory on the way made writable by others.
    ASSERT_EQ(::chmod((tree / "root/a").c_str(), 0777), 0);
    EXPECT_EQ(error_state([&] { kept.open(roots, dir, false); }), state::kInsufficientPrivilege);
    ASSERT_EQ(::chmod((tree / "root/a").c_str(), 0700), 0);

    // The table's directory replaced by another, and then the root itself.
    const std::shared_ptr<const TableDir> held = kept.open(roots, dir, false);
    rename("root/a/b", "root/a/old-b");
    tree.mkdir("root/a/b");
    tree.write("root/a/b/second", "2");
    EXPECT_EQ(keys_in(kept.open(roots, dir, false)), std::vector<std::string>{"second"});
    EXPECT_EQ(keys_in(held), std::vector<std::string>{"first"});  // a scan keeps what it was given
    rename("root", "old-root");
    tree.mkdir("root");
    tree.mkdir("root/a");
    tree.mkdir("root/a/b");
    tree.write("root/a/b/third", "3");
    EXPECT_EQ(keys_in(kept.open(roots, dir, false)), std::vector<std::string>{"third"});
    // The root swapped for a link: never used kept, opened with its checks.
    rename("root", "new-root");
    tree.link(tree / "new-root", "root");
    const std::shared_ptr<const TableDir> through_link = kept.open(roots, dir, false);
    EXPECT_EQ(keys_in(through_link), std::vector<std::string>{"third"});
    EXPECT_NE(kept.open(roots, dir, false).get(), through_link.get());

    // A deeper root in the setting: the table is opened below it.
    const std::vector<std::string> deeper{tree / "root", tree / "root/a"};
    EXPECT_EQ(kept.open(deeper, dir, false)->root_path, tree / "root/a");
    // At most two tables are kept.
    tree.mkdir("new-root/c");
    kept.open(roots, tree / "root/a", false);
    kept.open(roots, tree / "root/c", false);
    EXPECT_EQ(kept.descriptors(), 4u);
}

// Links and directories of another user: only root can make them.
TEST_F(FsConfinement, RootsOfAnotherUserAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
    constexpr uid_t kOther = 65534;
    tree.mkdir("server-only");
    tree.write("server-only/secret", "s");
    tree.link(tree / "server-only", "their-link");
    ASSERT_EQ(::lchown((tree / "their-link").c_str(), kOther, kOther), 0);
    tree.link("their-link", "to-their-link");  // this user's link to theirs
    tree.mkdir("theirs");
    ASSERT_EQ(::chown((tree / "theirs").c_str(), kOther, kOther), 0);
    tree.mkdir("mine");
    tree.mkdir("mine/theirs");
    tree.mkdir("mine/theirs/t");
    ASSERT_EQ(::chown((tree / "mine/theirs").c_str(), kOther, kOther), 0);
    for (const auto& c : std::vector<std::pair<std::string, std::string>>{
             {"their-link", ""}, {"to-their-link", ""}, {"theirs", ""}, {"mine", "/theirs/t"}}) {
        const std::string& root = c.first;
        const std::string& directory = c.second;
        EXPECT_EQ(error_state([&] { open_confined_directory({tree / root}, tree / root + directory, false); }),
                  state::kInsufficientPrivilege)
            << root;
    }
    try {
        open_root(tree / "their-link");
        ADD_FAILURE() << "no error";
    } catch (const FsError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "the root \"" + (tree / "their-link") +
                      "\" of ostrel.allowed_local_fs_paths is a symbolic link owned by another user");
    }
}

TEST_F(FsConfinement, ScansShowRegularFilesOnlyAndNeverFollowLinks) {
    Fd dir = open_confined_directory(roots, tree / "root/loc", false);
    auto walk = walk_tree(dir.get(), {});
    EXPECT_EQ(keys_of(*walk), std::vector<std::string>{"plain"});

    auto lookup = look_up_keys(dir.get(),
                               {"plain", "file-link", "dir-link/secret", "relative-link/secret", "../outside/secret",
                                "/etc/passwd", "", "plain/"},
                               {});
    EXPECT_EQ(keys_of(*lookup), std::vector<std::string>{"plain"});
}

// A walk that opens files at their visit: a file listed as regular and
// swapped for a link to outside before its visit is skipped, never read.
TEST_F(FsConfinement, AFileSwappedForALinkBeforeItsVisitIsNotOpened) {
    tree.write("root/loc/a-first", "1");
    tree.write("root/loc/b-swapped", "2");
    Fd dir = open_confined_directory(roots, tree / "root/loc", false);
    auto walk = walk_tree(dir.get(), {}, /*open_at_visit=*/true);
    FileEntry entry;
    ASSERT_TRUE(walk->next(entry));
    EXPECT_EQ(entry.key, "a-first");
    ASSERT_EQ(::unlink((tree / "root/loc/b-swapped").c_str()), 0);
    tree.link(tree / "outside/secret", "root/loc/b-swapped");
    std::vector<std::string> rest;
    while (walk->next(entry)) {
        rest.push_back(entry.key);
        EXPECT_NE(walk->read_body(entry, 100), std::optional<std::string>("secret")) << entry.key;
    }
    EXPECT_EQ(rest, std::vector<std::string>{"plain"});
}

TEST_F(FsConfinement, WritesNeverGoThroughLinks) {
    auto dir = std::make_shared<const TableDir>(open_table_directory(roots, tree / "root/loc", false));
    EXPECT_EQ(error_state([&] { stage_write(dir, "dir-link/new", "x"); }), state::kInsufficientPrivilege);
    EXPECT_EQ(error_state([&] { stage_write(dir, "../escape", "x"); }), state::kInvalidParameterValue);
    EXPECT_FALSE(tree.exists("outside/new"));

    // Replacing a link renames over the link itself; its target is untouched.
    StagedChange change = stage_write(dir, "file-link", "replaced");
    apply_change(change);
    EXPECT_EQ(tree.read("outside/secret"), "secret");
    EXPECT_EQ(tree.read("root/loc/file-link"), "replaced");
    apply_change(stage_remove(dir, "dir-link"));  // removes the link, not the directory
    EXPECT_FALSE(tree.exists("root/loc/dir-link"));
    EXPECT_TRUE(tree.exists("outside/secret"));
}

TEST_F(FsConfinement, ADirectorySwappedForALinkDuringAWalkIsNotEntered) {
    tree.mkdir("root/loc/a");
    tree.mkdir("root/loc/z");
    tree.write("root/loc/a/one", "1");
    tree.write("root/loc/z/two", "2");
    Fd dir = open_confined_directory(roots, tree / "root/loc", false);
    auto walk = walk_tree(dir.get(), {});
    FileEntry entry;
    ASSERT_TRUE(walk->next(entry));
    EXPECT_EQ(entry.key, "a/one");
    // z was listed as a directory; now it becomes a link to outside.
    ASSERT_EQ(std::system(("rm -rf '" + (tree / "root/loc/z") + "'").c_str()), 0);
    tree.link(tree / "outside", "root/loc/z");
    std::vector<std::string> rest;
    while (walk->next(entry)) rest.push_back(entry.key);
    EXPECT_EQ(rest, std::vector<std::string>{"plain"});
}

class FsWalk : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"t", "t/a", "t/a/c", "t/b", "t/empty", "t/deep", "t/deep/er"}) tree.mkdir(d);
        for (const char* f : {"t/a.txt", "t/a-", "t/a/b", "t/a/c/d", "t/a0", "t/b/x", "t/B", "t/deep/er/f",
                              "t/\xC3\xA9", "t/.ostrel-tmp-99-1-0"})
            tree.write(f, f);
        dir = open_confined_directory({tree.path()}, tree / "t", false);
    }
    std::vector<std::string> walk(KeyBounds bounds, VisitStats* stats = nullptr) {
        auto source = walk_tree(dir.get(), std::move(bounds));
        std::vector<std::string> keys = keys_of(*source);
        if (stats) *stats = source->stats();
        return keys;
    }
    TempTree tree;
    Fd dir;
};

TEST_F(FsWalk, KeysComeInByteOrder) {
    const std::vector<std::string> keys = walk({});
    std::vector<std::string> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(keys, sorted);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"B", "a-", "a.txt", "a/b", "a/c/d", "a0", "b/x", "deep/er/f", "\xC3\xA9"}));
}

TEST_F(FsWalk, BoundsPruneSubtreesAndStopTheWalk) {
    VisitStats all;
    walk({}, &all);
    EXPECT_EQ(all.files, 9u);
    EXPECT_EQ(all.directories, 7u);

    KeyBounds prefix;
    prefix.restrict_prefix("a/");
    VisitStats pruned;
    EXPECT_EQ(walk(prefix, &pruned), (std::vector<std::string>{"a/b", "a/c/d"}));
    EXPECT_EQ(pruned.files, 2u);
    EXPECT_EQ(pruned.directories, 3u);  // t, a, a/c

    KeyBounds range;
    range.restrict_lower("a.txt", false);
    range.restrict_upper("b/x", true);
    EXPECT_EQ(walk(range), (std::vector<std::string>{"a/b", "a/c/d", "a0", "b/x"}));

    KeyBounds none;
    none.restrict_lower("c", true);
    none.restrict_upper("b", true);
    VisitStats nothing;
    EXPECT_TRUE(walk(none, &nothing).empty());
    EXPECT_LE(nothing.directories, 1u);
}

TEST_F(FsWalk, LookupsTouchOnlyTheirFiles) {
    auto source = look_up_keys(dir.get(), {"a/c/d", "missing", "B", "B", "a/c/d/under-a-file"}, {});
    EXPECT_EQ(keys_of(*source), (std::vector<std::string>{"B", "a/c/d"}));
    EXPECT_EQ(source->stats().files, 3u);  // B, a/c/d, missing (a/c/d/... stops at a file)
}

// Each test of bodies runs with the file opened at its read and with the file
// opened at its visit (walks of scans that read every body).
constexpr bool kOpenAtVisit[] = {false, true};

// A source whose first file is "a/b": a look-up, or a walk bounded to that
// key that opens its files at their visit.
std::unique_ptr<FileSource> source_of_a_b(int dir, bool open_at_visit) {
    if (!open_at_visit) return look_up_keys(dir, {"a/b"}, {});
    KeyBounds bounds;
    bounds.restrict_lower("a/b", true);
    bounds.restrict_upper("a/b", true);
    return walk_tree(dir, std::move(bounds), true);
}

TEST_F(FsWalk, BodiesAreReadOnDemandWithinTheirBound) {
    for (const bool open_at_visit : kOpenAtVisit) {
        for (const std::uint64_t bound : {std::uint64_t{100}, std::uint64_t{3}}) {
            auto source = source_of_a_b(dir.get(), open_at_visit);
            FileEntry entry;
            ASSERT_TRUE(source->next(entry));
            EXPECT_EQ(entry.key, "a/b");
            EXPECT_EQ(entry.size, 5u);
            if (bound == 3)
                EXPECT_EQ(error_state([&] { source->read_body(entry, bound); }), state::kProgramLimitExceeded)
                    << open_at_visit;
            else
                EXPECT_EQ(source->read_body(entry, bound), std::optional<std::string>("t/a/b")) << open_at_visit;
        }
    }
    // After a key that names no file, there is no current file to read
    // (not the file before it, nor anything through its closed directory).
    auto source = look_up_keys(dir.get(), {"a/b", "a/missing"}, {});
    FileEntry entry;
    ASSERT_TRUE(source->next(entry));
    ASSERT_FALSE(source->next(entry));
    try {
        source->read_body(entry, 100);
        ADD_FAILURE() << "a read without a current file succeeded";
    } catch (const FsError& error) {
        EXPECT_STREQ(error.what(), "no current file to read");
    }
}

// A file that grows between its size and its reading is read whole (within
// the bound) into a room that grows and keeps what it held; past the bound
// it is refused. The file grows from inside the first room request, which
// comes after the reader took the size.
TEST_F(FsWalk, AFileThatGrowsWhileReadIsReadWhole) {
    for (const auto& [bound_of_case, open_at_visit] :
         {std::pair{std::uint64_t{100}, false}, {std::uint64_t{7}, false}, {std::uint64_t{100}, true}}) {
        const std::uint64_t bound = bound_of_case;
        tree.write("t/a/b", "t/a/b");
        auto source = source_of_a_b(dir.get(), open_at_visit);
        FileEntry entry;
        ASSERT_TRUE(source->next(entry));
        std::string room;
        int rooms = 0;
        auto read = [&] {
            return source->read_body_into(entry, bound, [&](std::size_t size) {
                if (rooms++ == 0) tree.write("t/a/b", "t/a/b and more");
                room.resize(size);
                return room.data();
            });
        };
        if (bound == 7) {
            EXPECT_EQ(error_state(read), state::kProgramLimitExceeded);
            continue;
        }
        const std::optional<std::size_t> size = read();
        ASSERT_TRUE(size);
        EXPECT_EQ(room.substr(0, *size), "t/a/b and more");
        EXPECT_EQ(entry.size, *size);
        EXPECT_EQ(rooms, 2);
    }
}

std::size_t open_descriptors() {
    std::size_t count = 0;
    DIR* listing = ::opendir("/proc/self/fd");
    while (listing != nullptr && ::readdir(listing) != nullptr) ++count;
    if (listing != nullptr) ::closedir(listing);
    return count;
}

// A chain of `depth` directories named "d" below `base` (relative to the
// tree), each holding a file "f", made through descriptors so that the
// path's length does not matter.
void make_chain(const TempTree& tree, const std::string& base, std::size_t depth) {
    Fd at(::open((tree / base).c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(at.valid());
    for (std::size_t i = 0; i < depth; ++i) {
        ASSERT_EQ(::mkdirat(at.get(), "d", 0700), 0);
        at = Fd(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY));
        ASSERT_TRUE(at.valid());
        Fd file(::openat(at.get(), "f", O_WRONLY | O_CREAT, 0600));
        ASSERT_TRUE(file.valid());
    }
}

TEST(FsDeepTree, TheWalkHoldsFewDescriptorsAtAnyDepth) {
    TempTree tree;
    tree.mkdir("t");
    tree.mkdir("t/side");
    tree.write("t/side/s", "s");
    tree.write("t/top", "t");
    constexpr std::size_t kDepth = 300;
    make_chain(tree, "t", kDepth);
    Fd dir = open_confined_directory({tree.path()}, tree / "t", false);
    for (const bool open_at_visit : kOpenAtVisit) {
        const std::size_t before = open_descriptors();
        auto walk = walk_tree(dir.get(), {}, open_at_visit);
        std::vector<std::string> keys;
        std::size_t most = 0;
        FileEntry entry;
        while (walk->next(entry)) {
            keys.push_back(entry.key);
            most = std::max(most, open_descriptors() - before);
            // The current file's body is read through its held directory
            // (or the descriptor opened at its visit).
            ASSERT_EQ(walk->read_body(entry, 10), std::optional<std::string>(entry.key == "top"      ? "t"
                                                                             : entry.key == "side/s" ? "s"
                                                                                                     : ""));
        }
        EXPECT_LE(most, kHeldLevels + 3) << open_at_visit;
        // Every file, in byte order: "d/d/.../f" before "d/.../d/f"'s parent's
        // "f" ("/" sorts before "f"), then side/s and top.
        std::vector<std::string> expected;
        for (std::size_t i = kDepth; i > 0; --i) {
            std::string key;
            for (std::size_t j = 0; j < i; ++j) key += "d/";
            expected.push_back(key + "f");
        }
        expected.push_back("side/s");
        expected.push_back("top");
        EXPECT_EQ(keys, expected) << open_at_visit;
    }
}

TEST(FsDeepTree, ALevelReplacedWhileLetGoIsNotWalkedFurther) {
    TempTree tree;
    tree.mkdir("t");
    make_chain(tree, "t", kHeldLevels + 4);
    Fd dir = open_confined_directory({tree.path()}, tree / "t", false);
    auto walk = walk_tree(dir.get(), {});
    FileEntry entry;
    ASSERT_TRUE(walk->next(entry));  // the deepest file: every level is listed
    // The first level's directory is moved away and another put in its
    // place (a real directory, with a file "f" of its own): the levels
    // whose descriptors were let go must not be opened in it.
    ASSERT_EQ(::rename((tree / "t/d").c_str(), (tree / "moved").c_str()), 0);
    tree.mkdir("t/d");
    make_chain(tree, "t/d", kHeldLevels + 4);
    std::vector<std::string> rest;
    while (walk->next(entry)) rest.push_back(entry.key);
    // The held levels (still the moved directories) finish; the others are
    // skipped, and the first level's own "f" is not read from the new one.
    EXPECT_EQ(rest.size(), kHeldLevels - 1);
}

TEST(FsDeepTree, ARemovalTakesTheDirectoriesItLeavesEmpty) {
    TempTree tree;
    tree.mkdir("t");
    auto dir = std::make_shared<const TableDir>(open_table_directory({tree.path()}, tree / "t", false));
    std::string deep;
    for (int i = 0; i < 40; ++i) deep += "e/";
    deep += "leaf";
    for (const std::string& key : {std::string("a/b/c/d"), std::string("a/x"), deep})
        apply_change(stage_write(dir, key, "x"));
    apply_change(stage_remove(dir, "a/b/c/d"));
    EXPECT_FALSE(tree.exists("t/a/b"));
    EXPECT_TRUE(tree.exists("t/a/x"));
    apply_change(stage_remove(dir, "a/x"));
    EXPECT_FALSE(tree.exists("t/a"));
    apply_change(stage_remove(dir, deep));
    EXPECT_FALSE(tree.exists("t/e"));
    EXPECT_TRUE(tree.exists("t"));
    // A removal of a missing key tidies too; a directory holding anything
    // (here a stray file) stops it.
    tree.mkdir("t/m");
    tree.mkdir("t/m/n");
    tree.write("t/m/keep", "k");
    apply_change(stage_remove(dir, "m/n/gone"));
    EXPECT_FALSE(tree.exists("t/m/n"));
    EXPECT_TRUE(tree.exists("t/m/keep"));
}

// The interrupt check: calls counted, and a throw after `limit` of them.
int interrupt_calls = 0;
int interrupt_limit = -1;
struct Cancelled {};
void count_interrupts() {
    if (++interrupt_calls == interrupt_limit) throw Cancelled{};
}

TEST(FsInterrupts, WalksLookupsAndReadsCheckBetweenEntries) {
    TempTree tree;
    tree.mkdir("t");
    for (int i = 0; i < 200; ++i) tree.write("t/n" + std::to_string(i), "x");
    tree.write("t/big", std::string(1 << 20, 'b'));
    Fd dir = open_confined_directory({tree.path()}, tree / "t", false);
    set_interrupt_check(&count_interrupts);
    // A walk that returns nothing still checks once per entry listed.
    KeyBounds none;
    none.restrict_lower("zzz", true);
    interrupt_calls = 0;
    EXPECT_TRUE(keys_of(*walk_tree(dir.get(), none)).empty());
    EXPECT_GE(interrupt_calls, 200);
    interrupt_calls = 0;
    EXPECT_EQ(keys_of(*look_up_keys(dir.get(), {"n1", "n2", "missing"}, {})).size(), 2u);
    EXPECT_GE(interrupt_calls, 3);
    // A body read checks between its reads.
    auto source = look_up_keys(dir.get(), {"big"}, {});
    FileEntry entry;
    ASSERT_TRUE(source->next(entry));
    interrupt_calls = 0;
    ASSERT_TRUE(source->read_body(entry, 2u << 20));
    EXPECT_GE(interrupt_calls, 2);
    // A check that throws ends the walk with its exception.
    interrupt_calls = 0;
    interrupt_limit = 50;
    EXPECT_THROW(keys_of(*walk_tree(dir.get(), none)), Cancelled);
    interrupt_limit = -1;
    set_interrupt_check(nullptr);
}

TEST(FsWrite, ChangesAppearOnlyWhenAppliedAndLeaveNoTemporaries) {
    TempTree tree;
    tree.mkdir("t");
    tree.write("t/old", "old");
    auto dir = std::make_shared<const TableDir>(open_table_directory({tree.path()}, tree / "t", false));
    auto listing = [&] { return keys_of(*walk_tree(dir->dir.get(), {})); };

    StagedChange created = stage_write(dir, "new/deep/file", std::string("bytes\0with nul", 14));
    StagedChange replaced = stage_write(dir, "old", "fresh");
    StagedChange removed = stage_remove(dir, "old");
    ASSERT_TRUE(created.temp_name);
    // Staged: nothing visible under the keys, the temporaries hidden from scans.
    EXPECT_EQ(listing(), std::vector<std::string>{"old"});
    EXPECT_EQ(tree.read("t/old"), "old");

    apply_change(created);
    apply_change(replaced);
    EXPECT_EQ(tree.read("t/new/deep/file"), std::string("bytes\0with nul", 14));
    EXPECT_EQ(tree.read("t/old"), "fresh");
    apply_change(removed);
    apply_change(removed);  // already gone: fine
    EXPECT_EQ(listing(), std::vector<std::string>{"new/deep/file"});

    // A discarded change leaves nothing behind.
    StagedChange dropped = stage_write(dir, "new/deep/other", "x");
    EXPECT_TRUE(discard_change(dropped));
    EXPECT_EQ(std::system(("test \"$(ls -A '" + (tree / "t/new/deep") + "')\" = file").c_str()), 0);
}

TEST(FsTemporaries, NamesRecordTheirWriter) {
    const std::optional<TempOwner> self = this_process_as_owner();
    ASSERT_TRUE(self);
    EXPECT_EQ(self->pid, ::getpid());
    EXPECT_EQ(self->origin.size(), 16u);
    const std::string name = temp_name_of(*self, 7);
    const std::optional<TempOwner> parsed = temp_owner_of(name);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->origin, self->origin);
    EXPECT_EQ(parsed->pid, self->pid);
    EXPECT_EQ(parsed->start, self->start);
    EXPECT_EQ(check_key(name), KeyProblem::kReservedName);

    const std::string origin = self->origin;
    const std::string upper = "0123456789ABCDEF";
    for (const std::string& bad :
         {std::string(kTempPrefix), std::string(kTempPrefix) + "1-1-0", std::string(kTempPrefix) + origin + "-1-2",
          std::string(kTempPrefix) + origin + "-1-2-3-4", std::string(kTempPrefix) + upper + "-1-2-3",
          std::string(kTempPrefix) + origin.substr(1) + "-1-2-3", std::string(kTempPrefix) + origin + "-0-2-3",
          std::string(kTempPrefix) + origin + "-012-2-3", std::string(kTempPrefix) + origin + "--5-2-3",
          std::string(kTempPrefix) + origin + "-99999999999-2-3", std::string(kTempPrefix) + origin + "-1-x-3",
          std::string(kTempPrefix) + origin + "-1-2-", "x" + std::string(kTempPrefix) + origin + "-1-2-3"})
        EXPECT_FALSE(temp_owner_of(bad)) << bad;
}

// A writer that died before its commit (a child process that stages a write
// and exits) leaves a temporary that the sweep removes; the temporaries of a
// running writer, of another origin and of any other form, and links and
// directories with a dead writer's name, and another user's files, stay.
TEST(FsTemporaries, OnlyTheTemporariesOfDeadWritersGo) {
    TempTree tree;
    tree.mkdir("t");
    tree.write("outside", "kept");
    auto dir = std::make_shared<const TableDir>(open_table_directory({tree.path()}, tree / "t", false));
    const std::optional<TempOwner> self = this_process_as_owner();
    ASSERT_TRUE(self);

    // Staged before the child's write, which sweeps the directory: a running
    // writer's temporary stays.
    StagedChange mine = stage_write(dir, "mine", "mine");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        stage_write(dir, "from-child", "x");
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    std::optional<std::string> child_temp;
    std::optional<TempOwner> dead;
    for (const std::string& entry : keys_of(*walk_tree(dir->dir.get(), {}))) ADD_FAILURE() << "visible: " << entry;
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir((tree / "t").c_str()), &::closedir);
    while (const dirent* ent = ::readdir(listing.get()))
        if (auto owner = temp_owner_of(ent->d_name); owner && owner->pid == child) {
            child_temp = ent->d_name;
            dead = owner;
        }
    ASSERT_TRUE(child_temp) << "the child left no temporary";
    EXPECT_EQ(dead->origin, self->origin);

    TempOwner reused = *self;  // this pid, but another process's start
    reused.start += 1;
    TempOwner elsewhere = *dead;
    elsewhere.origin = self->origin == "0123456789abcdef" ? "fedcba9876543210" : "0123456789abcdef";
    const std::string reused_temp = temp_name_of(reused, 1);
    const std::string foreign_temp = temp_name_of(elsewhere, 1);
    const std::string dead_link = temp_name_of(*dead, 100);
    const std::string dead_dir = temp_name_of(*dead, 101);
    tree.write("t/" + reused_temp, "r");
    tree.write("t/" + foreign_temp, "f");
    tree.write("t/.ostrel-tmp-1-1-0", "old form");
    tree.link(tree / "outside", "t/" + dead_link);
    tree.mkdir("t/" + dead_dir);
    // A dead writer's temporary of another user stays (that user's processes
    // may be hidden from this one); only root can make one.
    const std::string other_user = temp_name_of(*dead, 102);
    tree.write("t/" + other_user, "o");
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
        ASSERT_EQ(::chown((tree / ("t/" + other_user)).c_str(), 65534, 65534), 0);
    }

    EXPECT_EQ(remove_stale_temporaries(dir->dir.get()), as_root ? 2u : 3u);
    EXPECT_EQ(tree.exists("t/" + other_user), as_root);
    EXPECT_FALSE(tree.exists("t/" + *child_temp));
    EXPECT_FALSE(tree.exists("t/" + reused_temp));
    for (const std::string& kept :
         {*mine.temp_name, foreign_temp, std::string(".ostrel-tmp-1-1-0"), dead_link, dead_dir})
        EXPECT_TRUE(tree.exists("t/" + kept)) << kept;
    EXPECT_EQ(tree.read("outside"), "kept");
    // The running writer's change still commits.
    apply_change(mine);
    EXPECT_EQ(tree.read("t/mine"), "mine");
    EXPECT_EQ(remove_stale_temporaries(dir->dir.get()), 0u);
}

}  // namespace
}  // namespace ostrel::fs
