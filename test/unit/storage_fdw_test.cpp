// StorageFdw through the wrapper interface: it keeps copies of the target
// columns of the latest scan and accepts everything else without keeping it;
// its option check refuses only a server's msl_id that is no uuid.
#include "core/storage_fdw.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "printers.hpp"

namespace ostrel {
namespace {

// A server whose options hold a url and an unrelated key, used to build a wrapper through the
// type's factory rather than by direct construction.
ForeignServerInfo some_server() {
    return ForeignServerInfo{
        "loc", std::string("s3"), std::nullopt, {{"url", "s3://bucket?x=1"}, {"anything", "at all"}}};
}

TEST(StorageFdw, BeginScanReplacesTargetColumnsWithCopies) {
    // create hands back the wrapper through the base interface. The cast checks that it really is
    // a StorageFdw and gives access to target_columns, which the interface lacks.
    std::unique_ptr<ForeignDataWrapper> wrapper = StorageFdw::wrapper_type().create(some_server());
    auto* storage = dynamic_cast<StorageFdw*>(wrapper.get());
    ASSERT_NE(storage, nullptr);
    // A new wrapper holds no target columns until its first scan.
    EXPECT_TRUE(storage->target_columns().empty());

    std::vector<Column> tgts = {{"a", 1, 25}, {"b", 2, 20}};
    const std::vector<Qual> quals = {{"a", "=", Cell(std::string("x")), false, std::nullopt}};
    const std::vector<Sort> sorts = {{"b", 2, true, false, std::nullopt}};
    // Quals, sorts, a limit and table options are passed, but only the target columns are kept
    // where the test can see them.
    wrapper->begin_scan(quals, tgts, sorts, Limit{3, 0}, OptionMap{{"path", "/p"}});

    const std::vector<Column> expected = tgts;
    EXPECT_EQ(storage->target_columns(), expected);
    // Renaming and shrinking the caller's vector after the call leaves the wrapper's list equal to
    // the earlier snapshot, so begin_scan stored its own copies.
    tgts[0].name = "changed";  // the wrapper's copies do not follow the caller's list
    tgts.pop_back();
    EXPECT_EQ(storage->target_columns(), expected);

    // A second scan replaces the earlier list rather than appending to it.
    wrapper->begin_scan({}, {{"c", 3, 16}}, {}, std::nullopt, {});
    EXPECT_EQ(storage->target_columns(), (std::vector<Column>{{"c", 3, 16}}));

    // An empty target list clears the stored one even when quals and sorts are given.
    wrapper->begin_scan(quals, {}, sorts, std::nullopt, {});
    EXPECT_TRUE(storage->target_columns().empty());
}

TEST(StorageFdw, ModificationAndImportKeepNothing) {
    StorageFdw storage;
    // The scan stores one column so the test can show that the calls below leave it alone.
    storage.begin_scan({}, {{"a", 1, 25}}, {}, std::nullopt, {});

    Row row;
    row.push("a", Cell(std::string("v")));
    // A row may hold a null cell; the calls below must accept it without throwing.
    row.push("b", std::nullopt);
    ForeignDataWrapper& wrapper = storage;
    EXPECT_NO_THROW(wrapper.insert(row));
    EXPECT_NO_THROW(wrapper.update(Cell(std::int64_t{1}), row));
    EXPECT_NO_THROW(wrapper.remove(Cell(std::int64_t{1})));
    // Insert, update and remove leave the stored target columns as the last scan set them.
    EXPECT_EQ(storage.target_columns(), (std::vector<Column>{{"a", 1, 25}}));

    ImportForeignSchemaStmt stmt{"loc", "remote_s", "public", ImportListType::LimitTo, {"a", "b"}, {{"x", "y"}}};
    // Import yields no statements, even for a LimitTo list naming two tables.
    EXPECT_TRUE(wrapper.import_foreign_schema(stmt).empty());
}

// A server's msl_id must be a uuid in a form the server's uuid input reads;
// the value is everything after the first "=".
TEST(StorageFdw, ValidationChecksTheManagedIdOfServers) {
    // Accepted forms include upper-case digits, braces, no hyphens, and hyphens after any group of
    // four digits. Refused forms include a wrong digit count, a stray or doubled hyphen, one
    // unmatched brace, surrounding text or space, and a non-hex digit.
    const struct {
        const char* value;
        bool accepted;
    } cases[] = {
        {"7d0c4a3e-2a1b-4c5d-8e9f-0a1b2c3d4e5f", true},
        {"7D0C4A3E-2A1B-4C5D-8E9F-0A1B2C3D4E5F", true},
        {"{7d0c4a3e-2a1b-4c5d-8e9f-0a1b2c3d4e5f}", true},
        {"7d0c4a3e2a1b4c5d8e9f0a1b2c3d4e5f", true},
        {"7d0c-4a3e-2a1b-4c5d-8e9f-0a1b-2c3d-4e5f", true},
        {"{7d0c4a3e2a1b4c5d8e9f0a1b2c3d4e5f}", true},
        {"not-a-uuid", false},
        {"", false},
        {"7d0c4a3e-2a1b-4c5d-8e9f-0a1b2c3d4e5", false},    // a digit short
        {"7d0c4a3e-2a1b-4c5d-8e9f-0a1b2c3d4e5f0", false},  // a digit more
        {"7d0c4a3e-2a1b-4c5d-8e9f-0a1b2c3d4e5f-", false},  // "-" after the last group
        {"-7d0c4a3e-2a1b-4c5d-8e9f-0a1b2c3d4e5f", false},
        {"7d0-c4a3e-2a1b-4c5d-8e9f-0a1b2c3d4e5f", false},  // "-" inside a group
        {"7d0c4a3e--2a1b-4c5d-8e9f-0a1b2c3d4e5f", false},
        {"{7d0c4a3e-2a1b-4c5d-8e9f-0a1b2c3d4e5f", false},
        {"7d0c4a3e-2a1b-4c5d-8e9f-0a1b2c3d4e5f}", false},
        {"{7d0c4a3e-2a1b-4c5d-8e9f-0a1b2c3d4e5f}x", false},
        {" 7d0c4a3e-2a1b-4c5d-8e9f-0a1b2c3d4e5f", false},
        {"7d0c4a3e-2a1b-4c5d-8e9f-0a1b2c3d4e5g", false},
        {"7d0c4a3e-2a1b-4c5d-8e9f-0a1b2c3d4e5f=x", false},  // the value runs to the end
    };
    for (const auto& c : cases) {
        // Options arrive as "key=value" strings; a valid url sits first so that only msl_id can
        // cause a refusal.
        const std::vector<std::optional<std::string>> options = {std::string("url=s3://b"),
                                                                 "msl_id=" + std::string(c.value)};
        if (c.accepted) {
            EXPECT_NO_THROW(StorageFdw::validate_options(options, OptionCatalog::Server)) << c.value;
            continue;
        }
        // A refusal must be a StorageFdwError with state HV024, and its message quotes the value
        // exactly as written, braces and spaces included.
        try {
            StorageFdw::validate_options(options, OptionCatalog::Server);
            ADD_FAILURE() << "accepted: " << c.value;
        } catch (const StorageFdwError& e) {
            EXPECT_EQ(unpack_sqlstate(e.sqlstate()), "HV024");
            EXPECT_EQ(e.message(), "invalid value for option \"msl_id\": \"" + std::string(c.value) + "\"");
        }
    }
}

// Every other option of a server, and every option of the other catalogs
// (msl_id included), is accepted as written.
TEST(StorageFdw, ValidationAcceptsEverythingElse) {
    // The list covers a null entry, a string with no "=", an empty key, several "=" signs, and
    // keys that differ from msl_id by case, a letter or length. None of these is taken for msl_id.
    const std::vector<std::optional<std::string>> others = {
        std::nullopt,
        std::string("anything=1"),
        std::string("x=1=2"),
        std::string("="),
        std::string("no equals sign"),
        std::string("mslXid=x"),
        std::string("msl_idx=x"),
        std::string("MSL_ID=x"),
        std::string("msl_i=x"),
        std::string("url=not a url"),
    };
    // An empty option list is accepted.
    EXPECT_NO_THROW(StorageFdw::validate_options({}, OptionCatalog::Server));
    EXPECT_NO_THROW(StorageFdw::validate_options(others, OptionCatalog::Server));
    const std::vector<std::optional<std::string>> bad_id = {std::string("msl_id=not-a-uuid")};
    // The check reached through wrapper_type() refuses the same bad id as the static call.
    EXPECT_THROW(StorageFdw::wrapper_type().validate_options(bad_id, OptionCatalog::Server), StorageFdwError);
    // A bare "msl_id" with no "=" is still refused on a server.
    EXPECT_THROW(StorageFdw::validate_options({std::string("msl_id")}, OptionCatalog::Server), StorageFdwError);
    // In every catalog other than Server, even the bad msl_id passes.
    for (const OptionCatalog catalog : {OptionCatalog::Wrapper, OptionCatalog::UserMapping, OptionCatalog::ForeignTable,
                                        OptionCatalog::Column, OptionCatalog::Other}) {
        EXPECT_NO_THROW(StorageFdw::wrapper_type().validate_options(bad_id, catalog));
        EXPECT_NO_THROW(StorageFdw::validate_options(others, catalog));
    }
}

// Name and version are set; website and any unknown attribute read as absent, not as empty
// strings.
TEST(StorageFdw, Metadata) {
    const WrapperMetadata meta = StorageFdw::wrapper_type().metadata();
    EXPECT_EQ(meta.name, "StorageFdw");
    EXPECT_EQ(meta.version(), std::optional<std::string>("0.1.0"));
    // The author attribute must match this exact text.
    EXPECT_EQ(meta.author(), std::optional<std::string>("Varnell"));
    EXPECT_EQ(meta.website(), std::nullopt);
    EXPECT_EQ(meta.attribute("unknown"), std::nullopt);
}

}  // namespace
}  // namespace ostrel
