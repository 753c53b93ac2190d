// The extensions recorded in the settings: list, add, switch on or off,
// remove. A failed write of the settings file is the answer, so a client
// never takes a change for done that was lost.

#include <algorithm>
#include <string>

#include "acp/custom_methods.hpp"
#include "acp/extensions.hpp"
#include "acp/result_ext.hpp"
#include "acp/session_table.hpp"
#include "core/agents/extension_manager/manager.hpp"
#include "store/config/config.hpp"
#include "store/config/extensions.hpp"

namespace nuvex::acp {

AcpResult<custom_records::GetConfigExtensionsResponse> dispatch_get_config_extensions(const MethodContext&,
                                                                                      SessionTable&, Connection&,
                                                                                      custom_records::UnreadParams,
                                                                                      const acp_sdk::ClientConnection&,
                                                                                      const base::CancellationToken&) {
  custom_records::GetConfigExtensionsResponse response;
  for (const auto& entry : config::extensions::get_all_extensions()) {
    if (agents::extension_manager::is_hidden_extension(entry.config.name())) continue;
    response.extensions.push_back(extensions::config_entry_to_nuvex_entry(entry));
  }
  response.warnings = config::extensions::get_warnings();
  return response;
}

AcpResult<custom_records::EmptyResponse> dispatch_add_config_extension(
    const MethodContext&, SessionTable&, Connection&, custom_records::AddConfigExtensionRequest request,
    const acp_sdk::ClientConnection&, const base::CancellationToken&) {
  auto converted = NUVEX_TRY(extensions::nuvex_extension_to_config(request.extension));
  const auto& config = config::Config::global();
  NUVEX_TRY(
      internal_err_ctx(config.set_secret_values(std::move(converted.secrets)), "Failed to save extension env secrets"));
  const std::string key = converted.config.key();
  const auto stored = config::extensions::get_extensions_map_with_config(config);
  if (auto it = std::ranges::find(stored, key, &config::extensions::ExtensionsMap::value_type::first);
      it != stored.end())
    extensions::keep_masked_headers(converted.config, it->second.config);
  NUVEX_TRY(internal_err(config::extensions::save_extension(
      config, config::ExtensionEntry{request.enabled, std::move(converted.config)})));
  return custom_records::EmptyResponse{};
}

AcpResult<custom_records::EmptyResponse> dispatch_set_config_extension_enabled(
    const MethodContext&, SessionTable&, Connection&, custom_records::SetConfigExtensionEnabledRequest request,
    const acp_sdk::ClientConnection&, const base::CancellationToken&) {
  const bool found = NUVEX_TRY(internal_err(
      config::extensions::save_extension_enabled(config::Config::global(), request.config_key, request.enabled)));
  if (!found) return std::unexpected(invalid_params_with_data("Extension '" + request.config_key + "' not found"));
  return custom_records::EmptyResponse{};
}

AcpResult<custom_records::EmptyResponse> dispatch_remove_config_extension(
    const MethodContext&, SessionTable&, Connection&, custom_records::RemoveConfigExtensionRequest request,
    const acp_sdk::ClientConnection&, const base::CancellationToken&) {
  NUVEX_TRY(internal_err(config::extensions::delete_extension(config::Config::global(), request.config_key)));
  return custom_records::EmptyResponse{};
}

}  // namespace nuvex::acp
