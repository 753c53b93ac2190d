// What set-up screens and model pickers read: the hosted services a custom
// provider can start from, a service's template, the set-up catalog of the
// registered providers, a provider's own model list and what is known about
// one model. Nothing here writes.

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "acp/custom_methods.hpp"
#include "acp/providers_listing.hpp"
#include "acp/result_ext.hpp"
#include "acp/session_table.hpp"
#include "acp_sdk/errors.hpp"
#include "provider_types/canonical/canonical.hpp"
#include "provider_types/canonical/catalog.hpp"
#include "provider_types/model_config.hpp"
#include "provider_types/setup_catalog.hpp"
#include "providers/canonical_cost.hpp"
#include "providers/init/registry_cell.hpp"

namespace nuvex::acp {

namespace {

using canonical::ProviderFormat;
namespace canonical_cost = providers::canonical_cost;

constexpr ProviderFormat kAllFormats[] = {ProviderFormat::OpenAi, ProviderFormat::Anthropic, ProviderFormat::Ollama};
constexpr std::size_t kFallbackContextLimit = 128000;

AcpResult<providers::init::ProviderListing> registered_providers() {
  return internal_err_ctx(providers::init::providers(), "Failed to list providers");
}

}  // namespace

AcpResult<custom_records::ProviderCatalogListResponse> dispatch_list_provider_catalog(
    const MethodContext&, SessionTable&, Connection&, custom_records::ProviderCatalogListRequest request,
    const acp_sdk::ClientConnection&, const base::CancellationToken&) {
  std::vector<ProviderFormat> formats(std::begin(kAllFormats), std::end(kAllFormats));
  if (request.format) {
    auto format = canonical::provider_format_from_str(*request.format);
    if (!format) return std::unexpected(invalid_params_with_data(failure_text(format.error())));
    formats = {*format};
  }

  custom_records::ProviderCatalogListResponse response;
  for (const auto format : formats) {
    // Services already registered as providers of their own are not offered again.
    auto listing = registered_providers();
    if (!listing) return std::unexpected(std::move(listing).error());
    std::set<std::string, std::less<>> registered;
    for (const auto& [metadata, type] : *listing) registered.insert(metadata.name);
    for (auto& entry : canonical::get_providers_by_format(format, registered)) {
      response.providers.push_back(custom_records::ProviderTemplateCatalogEntryDto{
          .provider_id = std::move(entry.provider_id),
          .name = std::move(entry.name),
          .format = std::move(entry.format),
          .api_url = std::move(entry.api_url),
          .model_count = entry.model_count,
          .doc_url = entry.doc_url.value_or(""),
          .env_var = std::move(entry.env_var),
      });
    }
  }
  std::ranges::stable_sort(response.providers, {}, [](const custom_records::ProviderTemplateCatalogEntryDto& entry) {
    return std::tie(entry.name, entry.provider_id);
  });
  return response;
}

AcpResult<custom_records::ProviderCatalogTemplateResponse> dispatch_get_provider_catalog_template(
    const MethodContext&, SessionTable&, Connection&, custom_records::ProviderCatalogTemplateRequest request,
    const acp_sdk::ClientConnection&, const base::CancellationToken&) {
  const auto found = canonical::get_provider_template(request.provider_id);
  if (!found) return std::unexpected(invalid_params_with_data("Unknown catalog provider: " + request.provider_id));
  return custom_records::ProviderCatalogTemplateResponse{provider_template_to_dto(*found)};
}

AcpResult<custom_records::ProviderSetupCatalogListResponse> dispatch_list_provider_setup_catalog(
    const MethodContext&, SessionTable&, Connection&, custom_records::ProviderSetupCatalogListRequest,
    const acp_sdk::ClientConnection&, const base::CancellationToken&) {
  auto listing = registered_providers();
  if (!listing) return std::unexpected(std::move(listing).error());
  std::vector<provider_types::ProviderMetadata> metadata;
  metadata.reserve(listing->size());
  for (auto& [entry, type] : *listing) metadata.push_back(std::move(entry));
  custom_records::ProviderSetupCatalogListResponse response;
  for (const auto& entry : canonical::get_setup_catalog_entries(metadata))
    response.providers.push_back(provider_setup_entry_to_dto(entry));
  return response;
}

AcpResult<custom_records::ProviderSupportedModelsListResponse> dispatch_list_provider_supported_models(
    const MethodContext& ctx, SessionTable&, Connection&, custom_records::ProviderSupportedModelsListRequest request,
    const acp_sdk::ClientConnection&, const base::CancellationToken& token) {
  using provider_types::ProviderError;
  const std::string& id = request.provider_id;
  if (!ctx.provider_factory) return std::unexpected(internal_error_with_data("Failed to initialize provider"));
  auto created = ctx.provider_factory(id, {}, std::nullopt, false);
  if (!created) {
    // A provider that refuses to start without its credentials is as
    // unconfigured as one that says so when asked.
    if (provider_types::is_auth_required(created.error()))
      return std::unexpected(invalid_params_with_data("Provider is not configured: " + id));
    return std::unexpected(internal_error_with_data("Failed to initialize provider: " + failure_text(created.error())));
  }
  auto models = (*created)->fetch_supported_models(token);
  created->reset();
  if (models) return custom_records::ProviderSupportedModelsListResponse{id, std::move(*models)};
  const ProviderError& error = models.error();
  switch (error.kind()) {
    case ProviderError::Kind::NotConfigured:
      return std::unexpected(invalid_params_with_data("Provider is not configured: " + id));
    case ProviderError::Kind::Authentication: return std::unexpected(acp_sdk::auth_required(Json(error.text())));
    default:
      return std::unexpected(internal_error_with_data("Failed to fetch provider supported models: " + error.display()));
  }
}

AcpResult<custom_records::CanonicalModelInfoResponse> dispatch_canonical_model_info(
    const MethodContext&, SessionTable&, Connection&, custom_records::CanonicalModelInfoRequest request,
    const acp_sdk::ClientConnection&, const base::CancellationToken&) {
  const std::string& provider = request.provider;
  const std::string& model = request.model;
  auto local = canonical_cost::custom_file_model_info(provider, model);
  if (!local) local = canonical_cost::bundled_model_info(provider, model);

  custom_records::CanonicalModelInfoDto info;
  info.provider = provider;
  info.model = model;
  info.currency = canonical_cost::display_currency(local);
  const provider_types::ModelConfig model_config(model);
  const auto pricing = canonical_cost::resolve_pricing(provider, model);
  const auto take_prices = [&info](const canonical::Pricing& prices) {
    info.input_token_cost = prices.input;
    info.output_token_cost = prices.output;
    info.cache_read_token_cost = prices.cache_read;
    info.cache_write_token_cost = prices.cache_write;
  };

  if (const auto known = canonical::maybe_get_canonical_model(provider, model)) {
    take_prices(pricing ? *pricing : known->cost);
    info.context_limit = known->limit.context;
    info.max_output_tokens = known->limit.output;
    info.reasoning = known->reasoning.value_or(model_config.is_reasoning_model());
    return custom_records::CanonicalModelInfoResponse{std::move(info)};
  }
  if (!pricing || !local) return custom_records::CanonicalModelInfoResponse{};
  take_prices(*pricing);
  if (local->context_limit) {
    info.context_limit = *local->context_limit;
  } else {
    info.context_limit = model_config.context_limit.value_or(kFallbackContextLimit);
  }
  info.reasoning = local->reasoning || model_config.is_reasoning_model();
  return custom_records::CanonicalModelInfoResponse{std::move(info)};
}

}  // namespace nuvex::acp
