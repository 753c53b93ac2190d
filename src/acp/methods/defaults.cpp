// The provider list and the default provider and model of the settings.
// A default is checked against the inventory before the one write that
// stores it, so a refused save leaves the settings as they were.

#include <algorithm>
#include <string>
#include <utility>

#include "acp/custom_methods.hpp"
#include "acp/methods/providers.hpp"
#include "acp/result_ext.hpp"
#include "acp/session_table.hpp"
#include "base/utf8.hpp"
#include "store/config/config.hpp"
#include "store/config/providers_section.hpp"

namespace nuvex::acp {

namespace {

// Only the local provider serves no more than the models it has on disk;
// every other provider may take a model its list does not show yet.
constexpr std::string_view kLocalProvider = "local";

AcpResult<std::vector<inventory::ProviderInventoryEntry>> inventory_entries(
    const std::shared_ptr<inventory::ProviderInventoryService>& inventory, const std::vector<std::string>& ids) {
  if (!inventory) return std::unexpected(internal_error_with_data("provider inventory is not available"));
  return internal_err(inventory->entries(ids));
}

std::optional<std::string> trimmed_non_empty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto trimmed = base::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

AcpResult<custom_records::ListProvidersResponse> dispatch_list_providers(const MethodContext& ctx, SessionTable&,
                                                                         Connection&,
                                                                         custom_records::ListProvidersRequest request,
                                                                         const acp_sdk::ClientConnection&,
                                                                         const base::CancellationToken&) {
  auto entries = inventory_entries(ctx.provider_inventory, request.provider_ids);
  if (!entries) return std::unexpected(std::move(entries).error());
  custom_records::ListProvidersResponse response;
  const auto now = std::chrono::system_clock::now();
  for (const auto& entry : *entries) response.entries.push_back(inventory_entry_to_dto(entry, now));
  return response;
}

AcpResult<custom_records::DefaultsReadResponse> dispatch_defaults_read(const MethodContext&, SessionTable&, Connection&,
                                                                       custom_records::DefaultsReadRequest,
                                                                       const acp_sdk::ClientConnection&,
                                                                       const base::CancellationToken&) {
  const auto& config = config::Config::global();
  return custom_records::DefaultsReadResponse{config::providers::get_active_provider(config),
                                              config::providers::get_active_model(config)};
}

AcpResult<custom_records::DefaultsReadResponse> dispatch_defaults_save(const MethodContext& ctx, SessionTable&,
                                                                       Connection&,
                                                                       custom_records::DefaultsSaveRequest request,
                                                                       const acp_sdk::ClientConnection&,
                                                                       const base::CancellationToken&) {
  const std::string provider_id(base::trim_white_space(request.provider_id));
  if (provider_id.empty()) return std::unexpected(invalid_params_with_data("providerId cannot be empty"));
  const auto model_id = trimmed_non_empty(request.model_id);

  if (!ctx.provider_inventory) return std::unexpected(internal_error_with_data("provider inventory is not available"));
  auto entries = internal_err_ctx(ctx.provider_inventory->entries({provider_id}), "Failed to read provider inventory");
  if (!entries) return std::unexpected(std::move(entries).error());
  const auto entry = std::ranges::find(*entries, provider_id, &inventory::ProviderInventoryEntry::provider_id);
  if (entry == entries->end()) return std::unexpected(invalid_params_with_data("Unknown provider: " + provider_id));
  if (!entry->configured)
    return std::unexpected(invalid_params_with_data("Provider is not configured: " + provider_id));
  if (provider_id == kLocalProvider && model_id) {
    const bool listed = *model_id == entry->default_model ||
                        std::ranges::any_of(entry->models, [&](const auto& model) { return model.id == *model_id; });
    if (!listed) {
      return std::unexpected(
          invalid_params_with_data("Model '" + *model_id + "' is not available for provider '" + provider_id + "'"));
    }
  }

  const auto& config = config::Config::global();
  std::string model_to_store;
  if (model_id) {
    model_to_store = *model_id;
  } else if (auto stored = config::providers::get_provider_entry(config, provider_id)) {
    model_to_store = stored->model;
  }
  auto saved = internal_err_ctx(config::providers::set_active_provider(config, provider_id, model_to_store),
                                "Failed to save default provider");
  if (!saved) return std::unexpected(std::move(saved).error());
  return custom_records::DefaultsReadResponse{provider_id, model_id};
}

AcpResult<custom_records::DefaultsReadResponse> dispatch_defaults_clear(const MethodContext&, SessionTable&,
                                                                        Connection&,
                                                                        custom_records::DefaultsClearRequest,
                                                                        const acp_sdk::ClientConnection&,
                                                                        const base::CancellationToken&) {
  auto cleared = internal_err_ctx(config::providers::clear_active_provider(config::Config::global()),
                                  "Failed to clear default provider");
  if (!cleared) return std::unexpected(std::move(cleared).error());
  return custom_records::DefaultsReadResponse{};
}

}  // namespace nuvex::acp
