// Creation of a wrapper instance for a foreign server: the server's record
// as the wrapper sees it, then the wrapper type's constructor.
#include "instance.hpp"

#include "guard.hpp"
#include "module.hpp"
#include "options.hpp"

namespace ostrel {

namespace {

// A server name, type or version as text; these are reported with the
// option-value message when they are not UTF-8.
std::string server_text(const char* text) {
    std::string_view bytes(text);
    if (!is_valid_utf8(bytes)) throw OptionsError::option_value_is_invalid_utf8(bytes).to_adapter_error();
    return std::string(bytes);
}

std::optional<std::string> optional_server_text(const char* text) {
    if (text == nullptr) return std::nullopt;
    return server_text(text);
}

}  // namespace

std::unique_ptr<ForeignDataWrapper> create_fdw_instance_from_server_id(Oid server_id) {
    ForeignServer* server = pg::guarded(GetForeignServer, server_id);
    ensure(server->servername != nullptr, "the foreign server has no name");
    ForeignServerInfo info;
    info.server_name = server_text(server->servername);
    info.server_type = optional_server_text(server->servertype);
    info.server_version = optional_server_text(server->serverversion);
    info.options = options_or_raise(server->options);
    return adapter_module().wrapper_type.create(info);
}

}  // namespace ostrel
