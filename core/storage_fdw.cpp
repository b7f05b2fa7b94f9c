// StorageFdw's steps: any options are accepted, every scan yields no row,
// modifications and schema import do nothing, and a scan's start keeps a copy
// of the columns it asked for.
#include "core/storage_fdw.hpp"

#include "core/core_only.hpp"  // last: no server header above

namespace ostrel {

std::unique_ptr<StorageFdw> StorageFdw::create(const ForeignServerInfo& /*server*/) {
    return std::make_unique<StorageFdw>();
}

void StorageFdw::validate_options(const std::vector<std::optional<std::string>>& /*options*/,
                                  std::optional<std::uint32_t> /*catalog*/) {}

WrapperMetadata StorageFdw::metadata() {
    return WrapperMetadata{"StorageFdw", {{"version", "0.1.0"}, {"author", "Varnell"}}};
}

const WrapperType& StorageFdw::wrapper_type() {
    static const WrapperType type{
        [](const ForeignServerInfo& server) -> std::unique_ptr<ForeignDataWrapper> {
            return create(server);
        },
        &validate_options,
        &metadata,
    };
    return type;
}

void StorageFdw::begin_scan(const std::vector<Qual>& /*quals*/, const std::vector<Column>& tgts,
                            const std::vector<Sort>& /*sorts*/,
                            const std::optional<Limit>& /*limit*/,
                            const OptionMap& /*options*/) {
    // Built aside first, so that a failed copy leaves the previous list intact.
    std::vector<Column> copies(tgts.begin(), tgts.end());
    target_columns_.swap(copies);
}

void StorageFdw::insert(const Row& /*row*/) {}

void StorageFdw::update(const Cell& /*rowid*/, const Row& /*row*/) {}

void StorageFdw::remove(const Cell& /*rowid*/) {}

std::vector<std::string> StorageFdw::import_foreign_schema(
    const ImportForeignSchemaStmt& /*stmt*/) {
    return {};
}

}  // namespace ostrel
