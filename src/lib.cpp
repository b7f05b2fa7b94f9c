// Module entry: the magic block the server's loader checks and _PG_init,
// which registers the setting and installs the crypto provider.
#include "../fdw_adapter/guard.hpp"
#include "../fdw_adapter/utils.hpp"
#include "guc.hpp"

extern "C" {

// The extended magic block, filled from the server build's own macros; the
// optional module name and version stay empty.
PGDLLEXPORT const Pg_magic_struct* Pg_magic_func(void) {
    static const Pg_magic_struct magic = {sizeof(Pg_magic_struct), PG_MODULE_ABI_DATA, nullptr,
                                          nullptr};
    return &magic;
}

PGDLLEXPORT void _PG_init(void) {
    ostrel::pg::callback_frame([] {
        ostrel::register_gucs();
    });
}

}  // extern "C"
