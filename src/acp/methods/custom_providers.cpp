// The custom-provider methods. Every change goes through the store (the
// provider file and its key secret), then the secret cache is dropped and
// the registry re-reads the provider files before the answer goes out, so
// the next status call, provider list or new agent sees the change.

#include <optional>
#include <string>
#include <utility>

#include "acp/custom_methods.hpp"
#include "acp/methods/providers.hpp"
#include "acp/providers_custom.hpp"
#include "acp/session_table.hpp"
#include "providers/init/registry_cell.hpp"
#include "store/config/config.hpp"
#include "store/config/providers_section.hpp"

namespace nuvex::acp {

namespace {

namespace declarative = providers::declarative;
using protocol_types::CustomProviderUpsertDto;

declarative::CustomProviderParams store_params(CustomProviderUpsertDto provider,
                                               std::vector<provider_types::ModelInfo> models, bool toolshim) {
  declarative::CustomProviderParams params;
  params.engine = std::move(provider.engine);
  params.display_name = std::move(provider.display_name);
  params.api_url = std::move(provider.api_url);
  params.api_key = std::move(provider.api_key);
  params.models = std::move(models);
  params.supports_streaming = provider.supports_streaming;
  // Always given, so that an update without headers removes the stored ones.
  params.headers = std::move(provider.headers);
  params.requires_auth = provider.requires_auth;
  params.catalog_provider_id = std::move(provider.catalog_provider_id);
  params.base_path = std::move(provider.base_path);
  params.preserves_thinking = provider.preserves_thinking;
  params.toolshim = toolshim;
  return params;
}

// The secret cache is dropped and the registry re-read after every change.
AcpResult<void> settle_custom_provider_change() {
  config::Config::global().invalidate_secrets_cache();
  return internal_err_ctx(providers::init::refresh_custom_providers(), "Failed to refresh custom providers");
}

AcpResult<void> require_editable(const declarative::LoadedProvider& loaded, const std::string& provider_id) {
  if (!loaded.editable) return std::unexpected(invalid_params_with_data("Provider is not editable: " + provider_id));
  return {};
}

}  // namespace

AcpResult<custom_records::CustomProviderReadResponse> dispatch_read_custom_provider(
    const MethodContext&, SessionTable&, Connection&, custom_records::CustomProviderReadRequest request,
    const acp_sdk::ClientConnection&, const base::CancellationToken&) {
  auto loaded = load_declarative_provider_for_client(request.provider_id);
  if (!loaded) return std::unexpected(std::move(loaded).error());
  return custom_records::CustomProviderReadResponse{custom_provider_config_to_dto(loaded->config), loaded->editable,
                                                    provider_config_status(request.provider_id)};
}

AcpResult<custom_records::CustomProviderCreateResponse> dispatch_create_custom_provider(
    const MethodContext& ctx, SessionTable&, Connection&, custom_records::CustomProviderCreateRequest request,
    const acp_sdk::ClientConnection&, const base::CancellationToken&) {
  auto provider = normalize_custom_provider_upsert(std::move(request.provider), true);
  if (!provider) return std::unexpected(std::move(provider).error());
  auto models = custom_provider_models(provider->models, {}, provider->catalog_provider_id);
  auto created = internal_err_ctx(
      declarative::create_custom_provider(store_params(std::move(*provider), std::move(models), request.toolshim)),
      "Failed to create custom provider");
  if (!created) return std::unexpected(std::move(created).error());
  if (auto settled = settle_custom_provider_change(); !settled) return std::unexpected(std::move(settled).error());

  const std::string& id = created->name;
  auto refresh = start_provider_inventory_refresh(ctx, {id});
  if (!refresh) return std::unexpected(std::move(refresh).error());
  return custom_records::CustomProviderCreateResponse{id, provider_config_status(id), std::move(*refresh)};
}

AcpResult<custom_records::CustomProviderUpdateResponse> dispatch_update_custom_provider(
    const MethodContext& ctx, SessionTable&, Connection&, custom_records::CustomProviderUpdateRequest request,
    const acp_sdk::ClientConnection&, const base::CancellationToken&) {
  const std::string& id = request.provider_id;
  auto loaded = load_declarative_provider_for_client(id);
  if (!loaded) return std::unexpected(std::move(loaded).error());
  if (auto editable = require_editable(*loaded, id); !editable) return std::unexpected(std::move(editable).error());
  auto provider = normalize_custom_provider_upsert(std::move(request.provider), false);
  if (!provider) return std::unexpected(std::move(provider).error());

  const auto& stored = loaded->config;
  if (provider->requires_auth && !provider->api_key && !stored.auth) {
    const std::string key_name =
        stored.api_key_env.empty() ? declarative::generate_api_key_name(id) : stored.api_key_env;
    if (!config::Config::global().get_secret<base::Json>(key_name))
      return std::unexpected(
          invalid_params_with_data("apiKey is required when auth is enabled and no secret is stored"));
  }
  // A provider whose credential comes from a command keeps that command
  // while it authenticates, and never takes a key besides it.
  std::optional<declarative::AuthConfig> auth;
  if (provider->requires_auth) auth = stored.auth;
  if (stored.auth) provider->api_key.reset();

  auto models = custom_provider_models(provider->models, stored.models, provider->catalog_provider_id);
  auto params = store_params(std::move(*provider), std::move(models), request.toolshim);
  params.auth = std::move(auth);
  auto updated = internal_err_ctx(declarative::update_custom_provider(id, params), "Failed to update custom provider");
  if (!updated) return std::unexpected(std::move(updated).error());
  if (auto settled = settle_custom_provider_change(); !settled) return std::unexpected(std::move(settled).error());

  auto refresh = start_provider_inventory_refresh(ctx, {id});
  if (!refresh) return std::unexpected(std::move(refresh).error());
  return custom_records::CustomProviderUpdateResponse{id, provider_config_status(id), std::move(*refresh)};
}

AcpResult<custom_records::CustomProviderDeleteResponse> dispatch_delete_custom_provider(
    const MethodContext&, SessionTable&, Connection&, custom_records::CustomProviderDeleteRequest request,
    const acp_sdk::ClientConnection&, const base::CancellationToken&) {
  const std::string& id = request.provider_id;
  auto loaded = load_declarative_provider_for_client(id);
  if (!loaded) return std::unexpected(std::move(loaded).error());
  if (auto editable = require_editable(*loaded, id); !editable) return std::unexpected(std::move(editable).error());
  if (config::providers::get_active_provider(config::Config::global()) == id)
    return std::unexpected(invalid_params_with_data("Cannot delete active provider: " + id));
  auto removed = internal_err_ctx(declarative::remove_custom_provider(id), "Failed to delete custom provider");
  if (!removed) return std::unexpected(std::move(removed).error());
  if (auto settled = settle_custom_provider_change(); !settled) return std::unexpected(std::move(settled).error());
  return custom_records::CustomProviderDeleteResponse{id, {}};
}

}  // namespace nuvex::acp
