// StorageFdw's steps: options are accepted but for a server's msl_id that is
// no uuid, every scan yields no row, modifications and schema import do
// nothing, and a scan's start keeps a copy of the columns it asked for.
#include "core/storage_fdw.hpp"

#include <string_view>

#include "core/known_options.hpp"
#include "core/core_only.hpp"  // last: no server header above

namespace ostrel {

namespace {

constexpr std::int32_t kFdwInvalidAttributeValue = make_sqlstate("HV024");

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The text forms the server's uuid input accepts: 32 hex digits, optionally
// in braces, with a "-" allowed after any group of four digits but the last.
// The catalog functions cast the value with that input, so a value accepted
// here never makes them fail.
bool is_uuid_text(std::string_view text) {
    std::size_t at = 0;
    const bool braces = !text.empty() && text.front() == '{';
    if (braces) ++at;
    for (int byte = 0; byte < 16; ++byte) {
        if (at + 2 > text.size() || !is_hex_digit(text[at]) || !is_hex_digit(text[at + 1])) return false;
        at += 2;
        if (at < text.size() && text[at] == '-' && byte % 2 == 1 && byte < 15) ++at;
    }
    if (braces) {
        if (at >= text.size() || text[at] != '}') return false;
        ++at;
    }
    return at == text.size();
}

}  // namespace

std::unique_ptr<StorageFdw> StorageFdw::create(const ForeignServerInfo& /*server*/) {
    return std::make_unique<StorageFdw>();
}

// The name is the text before the first "=" and the value all after it, as
// the catalog functions split an option when they read it back.
void StorageFdw::validate_options(const std::vector<std::optional<std::string>>& options, OptionCatalog catalog) {
    if (catalog != OptionCatalog::Server) return;
    for (const auto& option : options) {
        if (!option) continue;
        const std::string_view text(*option);
        const std::size_t equals = text.find('=');
        if (text.substr(0, equals) != option_name::kManagedId) continue;
        const std::string_view value = equals == std::string_view::npos ? std::string_view() : text.substr(equals + 1);
        if (is_uuid_text(value)) continue;
        throw StorageFdwError(kFdwInvalidAttributeValue,
                              "invalid value for option \"msl_id\": \"" + std::string(value) + "\"",
                              std::string("The managed-location id of a storage location is a uuid."));
    }
}

WrapperMetadata StorageFdw::metadata() {
    return WrapperMetadata{"StorageFdw", {{"version", "0.1.0"}, {"author", "Varnell"}}};
}

const WrapperType& StorageFdw::wrapper_type() {
    static const WrapperType type{
        [](const ForeignServerInfo& server) -> std::unique_ptr<ForeignDataWrapper> { return create(server); },
        &validate_options,
        &metadata,
    };
    return type;
}

void StorageFdw::begin_scan(const std::vector<Qual>& /*quals*/, const std::vector<Column>& tgts,
                            const std::vector<Sort>& /*sorts*/, const std::optional<Limit>& /*limit*/,
                            const OptionMap& /*options*/) {
    // Built aside first, so that a failed copy leaves the previous list intact.
    std::vector<Column> copies(tgts.begin(), tgts.end());
    target_columns_.swap(copies);
}

void StorageFdw::insert(const Row& /*row*/) {}

void StorageFdw::update(const Cell& /*rowid*/, const Row& /*row*/) {}

void StorageFdw::remove(const Cell& /*rowid*/) {}

std::vector<std::string> StorageFdw::import_foreign_schema(const ImportForeignSchemaStmt& /*stmt*/) { return {}; }

}  // namespace ostrel
