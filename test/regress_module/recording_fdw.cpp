// RecordingFdw: every step reports its inputs as a NOTICE, in the text forms
// of the adapter's records.
#include "test/regress_module/recording_fdw.hpp"

#include <sstream>

#include "core/text_form.hpp"
#include "fdw_adapter/guard.hpp"
#include "fdw_adapter/pg/base.hpp"
#include "fdw_adapter/pg/varlena.hpp"
#include "fdw_adapter/report.hpp"

extern "C" {
#include "common/md5.h"
#include "utils/builtins.h"
#include "utils/guc.h"
}

namespace ostrel::test {

namespace {

// Longer values are summarised so that expected files stay readable: a
// String by its length and md5 (comparable with SQL's md5()), any other cell
// by the length and md5 of its text form.
constexpr std::size_t kLongText = 100;
// A String of 101 to 300 bytes is still summarised, because kLongText is checked first for
// Strings; any other kind of cell is summarised only when its text form passes 300 bytes.
constexpr std::size_t kLongForm = 300;

// Sends the message as a NOTICE with the success SQLSTATE and no detail.
void notice(const std::string& message) { report(NOTICE, sqlstate::kSuccess, message.c_str(), nullptr); }

// pg_md5_hash writes the digest as hexadecimal text plus a terminator into hex, which is sized for
// that. A false result ends the step through ensure.
std::string md5_of(const void* data, std::size_t size) {
    char hex[2 * MD5_DIGEST_LENGTH + 1];
    const char* error = nullptr;
    const bool ok = pg::guarded(pg_md5_hash, data, size, static_cast<char*>(hex), &error);
    ensure(ok, "md5 failed");
    return std::string(hex);
}

// Up to 32 bytes are spelled out after a \x prefix, two lowercase digits per byte, so bytes 0x01
// 0xAB give \x01ab and no bytes give \x. Anything longer is shown as its size and md5.
std::string contents_text(const char* data, std::size_t size) {
    if (size > 32) return std::to_string(size) + " bytes, md5 " + md5_of(data, size);
    static const char digits[] = "0123456789abcdef";
    std::string hex = "\\x";
    for (std::size_t i = 0; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        // The high nibble is written first, then the low nibble.
        hex += digits[byte >> 4];
        hex += digits[byte & 0xF];
    }
    return hex;
}

// Which varlena form the cell references: the adapter hands bytea over
// without detoasting, so the form is the datum's own.
std::string bytea_text(const cell::Bytea& bytea) {
    if (bytea.ptr == nullptr) return "Bytea(null)";
    auto* value = static_cast<struct varlena*>(const_cast<void*>(bytea.ptr));
    // The external tests come before the short-header test because an external datum also has a
    // one-byte header. Testing short first would report every external value as 1-byte header.
    const char* form = VARATT_IS_EXTERNAL_ONDISK(value)     ? "external on-disk"
                       : VARATT_IS_EXTERNAL_INDIRECT(value) ? "external indirect"
                       : VARATT_IS_EXTERNAL_EXPANDED(value) ? "external expanded"
                       : VARATT_IS_COMPRESSED(value)        ? "compressed inline"
                       : VARATT_IS_SHORT(value)             ? "1-byte header"
                                                            : "4-byte header";
    // The form is read from the pointer as the adapter passed it. The contents come from the
    // detoasted payload, so the same bytes in different forms report the same contents.
    const pg::Detoasted plain = pg::Detoasted::packed(PointerGetDatum(value));
    const std::string_view bytes = plain.payload();
    return std::string("Bytea(<") + form + "> " + contents_text(bytes.data(), bytes.size()) + ")";
}

// Cells appear in the order the row iterates them: a null cell prints as None, any other as
// Some(its notice text). An empty row gives {}.
std::string row_text(const Row& row) {
    std::string out = "{";
    bool first = true;
    for (const auto& [name, cell] : row.iter()) {
        if (!first) out += ", ";
        first = false;
        append_text(out, name);
        out += ": ";
        out += cell ? "Some(" + cell_notice_text(*cell) + ")" : "None";
    }
    return out + "}";
}

// Empty parts are dropped, so "a,,b," yields only a and b.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, separator);)
        if (!part.empty()) parts.push_back(part);
    return parts;
}

}  // namespace

// Bytea is checked first so that its varlena form is always shown. The String length test counts
// bytes, not characters.
std::string cell_notice_text(const Cell& cell) {
    if (const auto* bytea = cell.get_if<cell::Bytea>()) return bytea_text(*bytea);
    if (const auto* text = cell.get_if<std::string>(); text && text->size() > kLongText)
        return "String(<" + std::to_string(text->size()) + " bytes, md5 " + md5_of(text->data(), text->size()) + ">)";
    std::string form = to_text(cell);
    if (form.size() <= kLongForm) return form;
    return std::string(cell_kind_name(cell.kind())) + "(<text form of " + std::to_string(form.size()) + " bytes, md5 " +
           md5_of(form.data(), form.size()) + ">)";
}

const WrapperType& RecordingFdw::wrapper_type() {
    static const WrapperType type{
        [](const ForeignServerInfo& server) -> std::unique_ptr<ForeignDataWrapper> {
            // Only on request (SET ostrel_test.report_servers = on), so that
            // the suites that do not look at the server record stay quiet.
            const char* report = pg::guarded(GetConfigOption, "ostrel_test.report_servers", true, false);
            // Only the exact value on turns reporting on. With missing_ok true an unset option
            // comes back as null and stays quiet.
            if (report != nullptr && std::string_view(report) == "on") notice("create: " + to_text(server));
            return std::make_unique<RecordingFdw>(server);
        },
        [](const std::vector<std::optional<std::string>>&, OptionCatalog) {},
        [] {
            return WrapperMetadata{"RecordingFdw", {{"version", "1.0"}}};
        },
    };
    return type;
}

void RecordingFdw::begin_scan(const std::vector<Qual>& quals, const std::vector<Column>& tgts,
                              const std::vector<Sort>& sorts, const std::optional<Limit>& limit,
                              const OptionMap& options) {
    std::string text = "begin_scan: quals " + to_text(quals) + ", tgts " + to_text(tgts) + ", sorts " + to_text(sorts) +
                       ", limit " + to_text(limit) + ", options " + to_text(options);
    notice(text);
    const auto rows = options.find("return_rows");
    // A scan without return_rows returns no rows, and std::stoll throws on a value that is not a
    // number. Resetting next_row_ makes every scan start again at row 0.
    rows_to_return_ = rows == options.end() ? 0 : std::stoll(rows->second);
    next_row_ = 0;
}

bool RecordingFdw::next_row(Row& row) {
    if (next_row_ >= rows_to_return_) return false;
    const std::int64_t i = next_row_++;
    row.push("size", Cell(i));
    static constexpr std::string_view kPattern = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (const auto& [name, factor] : {std::pair{'a', 1}, {'b', 3}, {'c', 7}, {'d', 11}}) {
        // Each letter column's length is i times its factor, modulo 131. Row 2 gives lengths 2, 6,
        // 14 and 22. Row 15 gives c a length of 105, above kLongText, so notices of that value
        // show a length and md5.
        std::string value(static_cast<std::size_t>(i * factor % 131), ' ');
        for (std::size_t at = 0; at < value.size(); ++at)
            value[at] = kPattern[(at + static_cast<std::size_t>(name - 'a')) % kPattern.size()];
        row.push(std::string(1, name), Cell(std::move(value)));
    }
    return true;
}

void RecordingFdw::insert(const Row& row) { notice("insert: " + row_text(row)); }

void RecordingFdw::update(const Cell& rowid, const Row& row) {
    notice("update: rowid " + cell_notice_text(rowid) + ", row " + row_text(row));
}

void RecordingFdw::remove(const Cell& rowid) { notice("delete: rowid " + cell_notice_text(rowid)); }

std::vector<std::string> RecordingFdw::import_foreign_schema(const ImportForeignSchemaStmt& stmt) {
    notice("import: " + to_text(stmt));
    std::vector<std::string> commands;
    const auto tables = stmt.options.find("create_tables");
    // Without create_tables the import only reports its statement and creates nothing.
    if (tables == stmt.options.end()) return commands;
    const std::string server = pg::guarded(quote_identifier, server_.server_name.c_str());
    // Each non-empty name makes one command, and quote_identifier quotes names that need it. For
    // example, T2 becomes "T2" in CREATE FOREIGN TABLE "T2" (id integer) SERVER followed by the
    // quoted server name.
    for (const std::string& name : split(tables->second, ',')) {
        const std::string table = pg::guarded(quote_identifier, name.c_str());
        std::string command = "CREATE FOREIGN TABLE " + table;
        command += " (id integer) SERVER ";
        command += server;
        commands.push_back(std::move(command));
    }
    return commands;
}

}  // namespace ostrel::test
