// RecordingFdw, the wrapper of the regression-test module: it reports every
// row, cell, scan start and schema import it receives as a NOTICE (and, with
// ostrel_test.report_servers on, the server record it is built from), so
// that the expected files show exactly what the adapter hands a wrapper.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/interface.hpp"

namespace ostrel::test {

class RecordingFdw final : public ForeignDataWrapper {
public:
    explicit RecordingFdw(ForeignServerInfo server) : server_(std::move(server)) { ++live_; }
    ~RecordingFdw() override { --live_; }
    RecordingFdw(const RecordingFdw&) = delete;
    RecordingFdw& operator=(const RecordingFdw&) = delete;

    static const WrapperType& wrapper_type();

    // How many instances exist in this backend: every planning makes one and
    // its state owns it, so a state that is never destroyed shows up here.
    static std::int64_t live_instances() { return live_; }

    void begin_scan(const std::vector<Qual>& quals, const std::vector<Column>& tgts, const std::vector<Sort>& sorts,
                    const std::optional<Limit>& limit, const OptionMap& options) override;
    // With the table option "return_rows" 'N', the scan returns N rows named
    // by name (next_row): row i has size = i and strings a, b, c, d of
    // lengths i, 3i, 7i, 11i modulo 131, each cut from the characters
    // a-z0-9 repeated, starting at a, b, c, d.
    bool next_row(Row& row) override;
    void insert(const Row& row) override;
    void update(const Cell& rowid, const Row& row) override;
    void remove(const Cell& rowid) override;
    // Reports the statement; returns one CREATE FOREIGN TABLE (id integer)
    // on this server for each name of the statement option "create_tables"
    // (comma-separated), so that the returned commands are seen to run.
    std::vector<std::string> import_foreign_schema(const ImportForeignSchemaStmt& stmt) override;

private:
    static inline std::int64_t live_ = 0;
    ForeignServerInfo server_;
    std::int64_t rows_to_return_ = 0;
    std::int64_t next_row_ = 0;
};

// A cell as the notices show it: its text form, except that a Bytea shows
// the form of the varlena it references and its contents instead of its
// address, and long values are summarised by length and md5.
std::string cell_notice_text(const Cell& cell);

}  // namespace ostrel::test
