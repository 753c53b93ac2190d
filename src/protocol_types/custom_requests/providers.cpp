#include "protocol_types/custom_requests/providers.hpp"

#include "acp_sdk/types/log_form.hpp"
#include "base/record_codec.hpp"
#include "protocol_types/custom_requests/log_form.hpp"

namespace nuvex::protocol_types {

namespace codec = base::codec;

namespace {

// ---- requests ----

constexpr auto kListProvidersRequest = codec::record<ListProvidersRequest>(
    "ListProvidersRequest", codec::defaulted("providerIds", &ListProvidersRequest::provider_ids));
constexpr auto kProviderCatalogListRequest = codec::record<ProviderCatalogListRequest>(
    "ProviderCatalogListRequest", codec::optional("format", &ProviderCatalogListRequest::format));
constexpr auto kProviderCatalogTemplateRequest = codec::record<ProviderCatalogTemplateRequest>(
    "ProviderCatalogTemplateRequest", codec::required("providerId", &ProviderCatalogTemplateRequest::provider_id));
constexpr auto kProviderSetupCatalogListRequest =
    codec::record<ProviderSetupCatalogListRequest>("ProviderSetupCatalogListRequest");
constexpr auto kProviderConfigReadRequest = codec::record<ProviderConfigReadRequest>(
    "ProviderConfigReadRequest", codec::required("providerId", &ProviderConfigReadRequest::provider_id));
constexpr auto kProviderConfigFieldUpdate = codec::record<ProviderConfigFieldUpdate>(
    "ProviderConfigFieldUpdate", codec::required("key", &ProviderConfigFieldUpdate::key),
    codec::required("value", &ProviderConfigFieldUpdate::value));
constexpr auto kProviderConfigSaveRequest = codec::record<ProviderConfigSaveRequest>(
    "ProviderConfigSaveRequest", codec::required("providerId", &ProviderConfigSaveRequest::provider_id),
    codec::required("fields", &ProviderConfigSaveRequest::fields));
constexpr auto kProviderConfigAuthenticateRequest = codec::record<ProviderConfigAuthenticateRequest>(
    "ProviderConfigAuthenticateRequest",
    codec::required("providerId", &ProviderConfigAuthenticateRequest::provider_id));
constexpr auto kProviderConfigDeleteRequest = codec::record<ProviderConfigDeleteRequest>(
    "ProviderConfigDeleteRequest", codec::required("providerId", &ProviderConfigDeleteRequest::provider_id));
constexpr auto kProviderConfigStatusRequest = codec::record<ProviderConfigStatusRequest>(
    "ProviderConfigStatusRequest", codec::defaulted("providerIds", &ProviderConfigStatusRequest::provider_ids));
constexpr auto kProviderSecretsListRequest = codec::record<ProviderSecretsListRequest>("ProviderSecretsListRequest");
constexpr auto kProviderSecretDeleteRequest = codec::record<ProviderSecretDeleteRequest>(
    "ProviderSecretDeleteRequest", codec::required("id", &ProviderSecretDeleteRequest::id));
constexpr auto kCustomProviderReadRequest = codec::record<CustomProviderReadRequest>(
    "CustomProviderReadRequest", codec::required("providerId", &CustomProviderReadRequest::provider_id));

using Upsert = CustomProviderUpsertDto;
constexpr auto kCustomProviderUpsertDto =
    codec::record<Upsert>(
        "CustomProviderUpsertDto", codec::required("engine", &Upsert::engine),
        codec::required("displayName", &Upsert::display_name), codec::required("apiUrl", &Upsert::api_url),
        codec::optional("apiKey", &Upsert::api_key), codec::defaulted("models", &Upsert::models),
        codec::optional("supportsStreaming", &Upsert::supports_streaming),
        codec::defaulted("headers", &Upsert::headers), codec::required("requiresAuth", &Upsert::requires_auth),
        codec::optional("catalogProviderId", &Upsert::catalog_provider_id),
        codec::optional("basePath", &Upsert::base_path),
        codec::optional("preservesThinking", &Upsert::preserves_thinking))
        .objects_only();
constexpr auto kCustomProviderCreateRequest =
    codec::record<CustomProviderCreateRequest>("CustomProviderCreateRequest",
                                               codec::required("toolshim", &CustomProviderCreateRequest::toolshim),
                                               codec::flatten(&CustomProviderCreateRequest::provider))
        .objects_only();
constexpr auto kCustomProviderUpdateRequest =
    codec::record<CustomProviderUpdateRequest>("CustomProviderUpdateRequest",
                                               codec::required("providerId", &CustomProviderUpdateRequest::provider_id),
                                               codec::required("toolshim", &CustomProviderUpdateRequest::toolshim),
                                               codec::flatten(&CustomProviderUpdateRequest::provider))
        .objects_only();
constexpr auto kCustomProviderDeleteRequest = codec::record<CustomProviderDeleteRequest>(
    "CustomProviderDeleteRequest", codec::required("providerId", &CustomProviderDeleteRequest::provider_id));
constexpr auto kProviderSupportedModelsListRequest = codec::record<ProviderSupportedModelsListRequest>(
    "ProviderSupportedModelsListRequest",
    codec::required("providerId", &ProviderSupportedModelsListRequest::provider_id));
constexpr auto kProviderReadinessCheckRequest = codec::record<ProviderReadinessCheckRequest>(
    "ProviderReadinessCheckRequest", codec::required("providerId", &ProviderReadinessCheckRequest::provider_id));
constexpr auto kRefreshProviderInventoryRequest = codec::record<RefreshProviderInventoryRequest>(
    "RefreshProviderInventoryRequest", codec::defaulted("providerIds", &RefreshProviderInventoryRequest::provider_ids));
constexpr auto kCanonicalModelInfoRequest = codec::record<CanonicalModelInfoRequest>(
    "CanonicalModelInfoRequest", codec::required("provider", &CanonicalModelInfoRequest::provider),
    codec::required("model", &CanonicalModelInfoRequest::model));

void mask_upsert(base::Json& out) {
  if (base::Json* key = base::present(base::find_member(out, "apiKey"))) *key = kMaskedValue;
  if (base::Json* headers = base::find_member(out, "headers")) mask_credential_members(*headers);
}

}  // namespace

NUVEX_WIRE_TABLE(ListProvidersRequest, kListProvidersRequest)
NUVEX_WIRE_TABLE(ProviderCatalogListRequest, kProviderCatalogListRequest)
NUVEX_WIRE_TABLE(ProviderCatalogTemplateRequest, kProviderCatalogTemplateRequest)
NUVEX_WIRE_TABLE(ProviderSetupCatalogListRequest, kProviderSetupCatalogListRequest)
NUVEX_WIRE_TABLE(ProviderConfigReadRequest, kProviderConfigReadRequest)
NUVEX_WIRE_TABLE(ProviderConfigFieldUpdate, kProviderConfigFieldUpdate)
NUVEX_WIRE_TABLE(ProviderConfigSaveRequest, kProviderConfigSaveRequest)
NUVEX_WIRE_TABLE(ProviderConfigAuthenticateRequest, kProviderConfigAuthenticateRequest)
NUVEX_WIRE_TABLE(ProviderConfigDeleteRequest, kProviderConfigDeleteRequest)
NUVEX_WIRE_TABLE(ProviderConfigStatusRequest, kProviderConfigStatusRequest)
NUVEX_WIRE_TABLE(ProviderSecretsListRequest, kProviderSecretsListRequest)
NUVEX_WIRE_TABLE(ProviderSecretDeleteRequest, kProviderSecretDeleteRequest)
NUVEX_WIRE_TABLE(CustomProviderReadRequest, kCustomProviderReadRequest)
NUVEX_WIRE_TABLE(CustomProviderUpsertDto, kCustomProviderUpsertDto)
NUVEX_WIRE_TABLE(CustomProviderCreateRequest, kCustomProviderCreateRequest)
NUVEX_WIRE_TABLE(CustomProviderUpdateRequest, kCustomProviderUpdateRequest)
NUVEX_WIRE_TABLE(CustomProviderDeleteRequest, kCustomProviderDeleteRequest)
NUVEX_WIRE_TABLE(ProviderSupportedModelsListRequest, kProviderSupportedModelsListRequest)
NUVEX_WIRE_TABLE(ProviderReadinessCheckRequest, kProviderReadinessCheckRequest)
NUVEX_WIRE_TABLE(RefreshProviderInventoryRequest, kRefreshProviderInventoryRequest)
NUVEX_WIRE_TABLE(CanonicalModelInfoRequest, kCanonicalModelInfoRequest)

base::Json to_log_json(const CustomProviderCreateRequest& request) {
  base::Json out = to_json(request);
  mask_upsert(out);
  return out;
}

base::Json to_log_json(const CustomProviderUpdateRequest& request) {
  base::Json out = to_json(request);
  mask_upsert(out);
  return out;
}

base::Json to_log_json(const ProviderConfigSaveRequest& request) {
  base::Json out = to_json(request);
  if (base::Json* fields = base::find_member(out, "fields"); fields && fields->is_array()) {
    for (auto& field : *fields) {
      const base::Json* key = base::find_member(field, "key");
      base::Json* value = base::find_member(field, "value");
      if (key && key->is_string() && value && acp_sdk::is_credential_name(key->get_ref<const std::string&>()))
        *value = kMaskedValue;
    }
  }
  return out;
}

}  // namespace nuvex::protocol_types
