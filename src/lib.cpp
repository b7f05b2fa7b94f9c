// Module entry: the magic block the server's loader checks and _PG_init,
// which registers the setting and installs the crypto provider.
#include "crypto/crypto_lib.hpp"
#include "fdw_adapter/guard.hpp"
#include "fdw_adapter/pg/base.hpp"
#include "fdw_adapter/report.hpp"
#include "src/guc.hpp"
#include "src/locations/fs_xact.hpp"

extern "C" {
#include "fmgr.h"
}

namespace {

void install_crypto_provider() {
    if (const auto failure = ostrel::crypto::install_provider()) {
        throw ostrel::AdapterError(ostrel::sqlstate::kInternalError,
                                   std::string("failed to install the crypto provider: \"") + failure->text + "\"",
                                   std::nullopt);
    }
    ostrel::report(DEBUG1, ostrel::sqlstate::kSuccess, "successfully installed the crypto provider", nullptr);
}

}  // namespace

extern "C" {

// The extended magic block, filled from the server build's own macros; the
// optional module name and version stay empty.
PGDLLEXPORT const Pg_magic_struct* Pg_magic_func(void) {
    static const Pg_magic_struct magic = {sizeof(Pg_magic_struct), PG_MODULE_ABI_DATA, nullptr, nullptr};
    return &magic;
}

PGDLLEXPORT void _PG_init(void) {
    ostrel::pg::callback_frame([] {
        ostrel::register_gucs();
        ostrel::fs::init_object_changes();
        install_crypto_provider();
    });
}

}  // extern "C"
