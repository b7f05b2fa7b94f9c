// StorageFdw through the wrapper interface: it keeps copies of the target
// columns of the latest scan and accepts everything else without keeping it.
#include "core/storage_fdw.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "printers.hpp"

namespace ostrel {
namespace {

ForeignServerInfo some_server() {
    return ForeignServerInfo{"loc", std::string("s3"), std::nullopt,
                             {{"url", "s3://bucket?x=1"}, {"anything", "at all"}}};
}

TEST(StorageFdw, BeginScanReplacesTargetColumnsWithCopies) {
    std::unique_ptr<ForeignDataWrapper> wrapper = StorageFdw::wrapper_type().create(some_server());
    auto* storage = dynamic_cast<StorageFdw*>(wrapper.get());
    ASSERT_NE(storage, nullptr);
    EXPECT_TRUE(storage->target_columns().empty());

    std::vector<Column> tgts = {{"a", 1, 25}, {"b", 2, 20}};
    const std::vector<Qual> quals = {{"a", "=", Cell(std::string("x")), false, std::nullopt}};
    const std::vector<Sort> sorts = {{"b", 2, true, false, std::nullopt}};
    wrapper->begin_scan(quals, tgts, sorts, Limit{3, 0}, OptionMap{{"path", "/p"}});

    const std::vector<Column> expected = tgts;
    EXPECT_EQ(storage->target_columns(), expected);
    tgts[0].name = "changed";  // the wrapper's copies do not follow the caller's list
    tgts.pop_back();
    EXPECT_EQ(storage->target_columns(), expected);

    wrapper->begin_scan({}, {{"c", 3, 16}}, {}, std::nullopt, {});
    EXPECT_EQ(storage->target_columns(), (std::vector<Column>{{"c", 3, 16}}));

    wrapper->begin_scan(quals, {}, sorts, std::nullopt, {});
    EXPECT_TRUE(storage->target_columns().empty());
}

TEST(StorageFdw, ModificationAndImportKeepNothing) {
    StorageFdw storage;
    storage.begin_scan({}, {{"a", 1, 25}}, {}, std::nullopt, {});

    Row row;
    row.push("a", Cell(std::string("v")));
    row.push("b", std::nullopt);
    ForeignDataWrapper& wrapper = storage;
    EXPECT_NO_THROW(wrapper.insert(row));
    EXPECT_NO_THROW(wrapper.update(Cell(std::int64_t{1}), row));
    EXPECT_NO_THROW(wrapper.remove(Cell(std::int64_t{1})));
    EXPECT_EQ(storage.target_columns(), (std::vector<Column>{{"a", 1, 25}}));

    ImportForeignSchemaStmt stmt{"loc", "remote_s", "public", ImportListType::LimitTo, {"a", "b"},
                                 {{"x", "y"}}};
    EXPECT_TRUE(wrapper.import_foreign_schema(stmt).empty());
}

TEST(StorageFdw, ValidationAcceptsEverything) {
    const std::vector<std::vector<std::optional<std::string>>> option_lists = {
        {},
        {std::string("anything=1")},
        {std::nullopt, std::string("="), std::string("no equals sign")},
    };
    for (const auto& options : option_lists) {
        EXPECT_NO_THROW(StorageFdw::validate_options(options, std::nullopt));
        EXPECT_NO_THROW(StorageFdw::wrapper_type().validate_options(options, 0u));
    }
}

TEST(StorageFdw, Metadata) {
    const WrapperMetadata meta = StorageFdw::wrapper_type().metadata();
    EXPECT_EQ(meta.name, "StorageFdw");
    EXPECT_EQ(meta.version(), std::optional<std::string>("0.1.0"));
    EXPECT_EQ(meta.author(), std::optional<std::string>("Varnell"));
    EXPECT_EQ(meta.website(), std::nullopt);
    EXPECT_EQ(meta.attribute("unknown"), std::nullopt);
}

}  // namespace
}  // namespace ostrel
