// StorageFdw, the wrapper behind ostrel_fdw. It reaches no storage: scans
// yield nothing, modifications are accepted and kept nowhere, and schema
// import creates nothing. It only remembers the columns the latest scan asked for.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/interface.hpp"

namespace ostrel {

// The wrapper's error type: thrown by the option check only, since no step
// of an instance fails.
class StorageFdwError : public WrapperError {
public:
    using WrapperError::WrapperError;
};

class StorageFdw final : public ForeignDataWrapper {
public:
    StorageFdw() = default;

    // Ignores the whole server record; never fails.
    static std::unique_ptr<StorageFdw> create(const ForeignServerInfo& server);
    // Checks the values of the options ostrel reads back with a type: a
    // server's msl_id must be a uuid (HV024 otherwise). Every other option,
    // of any name and in any catalog, is accepted as written.
    static void validate_options(const std::vector<std::optional<std::string>>& options, OptionCatalog catalog);
    // "StorageFdw", version "0.1.0", author "Varnell", no website.
    static WrapperMetadata metadata();
    // The functions above, for code that works with any wrapper type.
    static const WrapperType& wrapper_type();

    // Replaces target_columns by copies of tgts; the other inputs are ignored.
    void begin_scan(const std::vector<Qual>& quals, const std::vector<Column>& tgts, const std::vector<Sort>& sorts,
                    const std::optional<Limit>& limit, const OptionMap& options) override;
    void insert(const Row& row) override;
    void update(const Cell& rowid, const Row& row) override;
    void remove(const Cell& rowid) override;
    std::vector<std::string> import_foreign_schema(const ImportForeignSchemaStmt& stmt) override;

    // Copies of the target columns of the latest begin_scan; empty before it.
    const std::vector<Column>& target_columns() const noexcept { return target_columns_; }

private:
    std::vector<Column> target_columns_;
};

}  // namespace ostrel
