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

// ---- choices ----

constexpr auto kProviderSetupCategoryDto = codec::choices<ProviderSetupCategoryDto>({
    {"agent", ProviderSetupCategoryDto::Agent},
    {"model", ProviderSetupCategoryDto::Model},
});
constexpr auto kProviderSetupGroupDto = codec::choices<ProviderSetupGroupDto>({
    {"default", ProviderSetupGroupDto::Default},
    {"additional", ProviderSetupGroupDto::Additional},
});
constexpr auto kProviderSetupMethodDto = codec::choices<ProviderSetupMethodDto>({
    {"none", ProviderSetupMethodDto::None},
    {"single_api_key", ProviderSetupMethodDto::SingleApiKey},
    {"config_fields", ProviderSetupMethodDto::ConfigFields},
    {"host_with_oauth_fallback", ProviderSetupMethodDto::HostWithOauthFallback},
    {"oauth_browser", ProviderSetupMethodDto::OauthBrowser},
    {"oauth_device_code", ProviderSetupMethodDto::OauthDeviceCode},
    {"cloud_credentials", ProviderSetupMethodDto::CloudCredentials},
    {"local", ProviderSetupMethodDto::Local},
    {"cli_auth", ProviderSetupMethodDto::CliAuth},
});
constexpr auto kProviderSecretStorageDto = codec::choices<ProviderSecretStorageDto>({
    {"secret_store", ProviderSecretStorageDto::SecretStore},
    {"provider_cache", ProviderSecretStorageDto::ProviderCache},
});
constexpr auto kProviderSecretStatusDto = codec::choices<ProviderSecretStatusDto>({
    {"valid", ProviderSecretStatusDto::Valid},
    {"expired", ProviderSecretStatusDto::Expired},
    {"unknown", ProviderSecretStatusDto::Unknown},
});
constexpr auto kRefreshProviderInventorySkipReasonDto = codec::choices<RefreshProviderInventorySkipReasonDto>({
    {"unknown_provider", RefreshProviderInventorySkipReasonDto::UnknownProvider},
    {"not_configured", RefreshProviderInventorySkipReasonDto::NotConfigured},
    {"does_not_support_refresh", RefreshProviderInventorySkipReasonDto::DoesNotSupportRefresh},
    {"already_refreshing", RefreshProviderInventorySkipReasonDto::AlreadyRefreshing},
});

// ---- responses ----

constexpr auto kProviderConfigKey = codec::record<ProviderConfigKey>(
    "ProviderConfigKey", codec::required("name", &ProviderConfigKey::name),
    codec::required("required", &ProviderConfigKey::required), codec::required("secret", &ProviderConfigKey::secret),
    codec::optional_null("default", &ProviderConfigKey::default_value),
    codec::required("oauthFlow", &ProviderConfigKey::oauth_flow),
    codec::required("deviceCodeFlow", &ProviderConfigKey::device_code_flow),
    codec::required("primary", &ProviderConfigKey::primary));

using InvModel = ProviderInventoryModelDto;
constexpr auto kProviderInventoryModelDto = codec::record<InvModel>(
    "ProviderInventoryModelDto", codec::required("id", &InvModel::id), codec::required("name", &InvModel::name),
    codec::optional("family", &InvModel::family), codec::optional("contextLimit", &InvModel::context_limit),
    codec::optional("reasoning", &InvModel::reasoning), codec::required("recommended", &InvModel::recommended));

using Inv = ProviderInventoryEntryDto;
constexpr auto kProviderInventoryEntryDto = codec::record<Inv>(
    "ProviderInventoryEntryDto", codec::required("providerId", &Inv::provider_id),
    codec::required("providerName", &Inv::provider_name), codec::required("description", &Inv::description),
    codec::required("defaultModel", &Inv::default_model), codec::required("configured", &Inv::configured),
    codec::required("available", &Inv::available), codec::required("providerType", &Inv::provider_type),
    codec::required("acp", &Inv::acp), codec::required("visibleInSetup", &Inv::visible_in_setup),
    codec::required("deprecated", &Inv::deprecated), codec::optional("replacement", &Inv::replacement),
    codec::required("configKeys", &Inv::config_keys), codec::required("setupSteps", &Inv::setup_steps),
    codec::required("supportsRefresh", &Inv::supports_refresh), codec::required("refreshing", &Inv::refreshing),
    codec::required("models", &Inv::models), codec::optional("lastUpdatedAt", &Inv::last_updated_at),
    codec::optional("lastRefreshAttemptAt", &Inv::last_refresh_attempt_at),
    codec::optional("lastRefreshError", &Inv::last_refresh_error), codec::required("stale", &Inv::stale));

constexpr auto kListProvidersResponse = codec::record<ListProvidersResponse>(
    "ListProvidersResponse", codec::required("entries", &ListProvidersResponse::entries));

using CatEntry = ProviderTemplateCatalogEntryDto;
constexpr auto kProviderTemplateCatalogEntryDto = codec::record<CatEntry>(
    "ProviderTemplateCatalogEntryDto", codec::required("providerId", &CatEntry::provider_id),
    codec::required("name", &CatEntry::name), codec::required("format", &CatEntry::format),
    codec::required("apiUrl", &CatEntry::api_url), codec::required("modelCount", &CatEntry::model_count),
    codec::required("docUrl", &CatEntry::doc_url), codec::required("envVar", &CatEntry::env_var));

constexpr auto kProviderCatalogListResponse = codec::record<ProviderCatalogListResponse>(
    "ProviderCatalogListResponse", codec::required("providers", &ProviderCatalogListResponse::providers));

using Caps = ProviderTemplateCapabilitiesDto;
constexpr auto kProviderTemplateCapabilitiesDto = codec::record<Caps>(
    "ProviderTemplateCapabilitiesDto", codec::required("toolCall", &Caps::tool_call),
    codec::required("reasoning", &Caps::reasoning), codec::required("attachment", &Caps::attachment),
    codec::required("temperature", &Caps::temperature));

using TmplModel = ProviderTemplateModelDto;
constexpr auto kProviderTemplateModelDto = codec::record<TmplModel>(
    "ProviderTemplateModelDto", codec::required("id", &TmplModel::id), codec::required("name", &TmplModel::name),
    codec::required("contextLimit", &TmplModel::context_limit),
    codec::required("capabilities", &TmplModel::capabilities), codec::required("deprecated", &TmplModel::deprecated));

using Tmpl = ProviderTemplateDto;
constexpr auto kProviderTemplateDto = codec::record<Tmpl>(
    "ProviderTemplateDto", codec::required("providerId", &Tmpl::provider_id), codec::required("name", &Tmpl::name),
    codec::required("format", &Tmpl::format), codec::required("apiUrl", &Tmpl::api_url),
    codec::required("models", &Tmpl::models), codec::required("supportsStreaming", &Tmpl::supports_streaming),
    codec::required("envVar", &Tmpl::env_var), codec::required("docUrl", &Tmpl::doc_url));

constexpr auto kProviderCatalogTemplateResponse = codec::record<ProviderCatalogTemplateResponse>(
    "ProviderCatalogTemplateResponse", codec::required("template", &ProviderCatalogTemplateResponse::template_));

using SetupField = ProviderSetupFieldDto;
constexpr auto kProviderSetupFieldDto = codec::record<SetupField>(
    "ProviderSetupFieldDto", codec::required("key", &SetupField::key), codec::required("label", &SetupField::label),
    codec::required("secret", &SetupField::secret), codec::required("required", &SetupField::required),
    codec::optional("placeholder", &SetupField::placeholder),
    codec::optional("defaultValue", &SetupField::default_value));

using Setup = ProviderSetupCatalogEntryDto;
constexpr auto kProviderSetupCatalogEntryDto = codec::record<Setup>(
    "ProviderSetupCatalogEntryDto", codec::required("providerId", &Setup::provider_id),
    codec::required("name", &Setup::name), codec::required("category", &Setup::category),
    codec::required("acp", &Setup::acp), codec::required("description", &Setup::description),
    codec::required("setupMethod", &Setup::setup_method),
    codec::optional("nativeConnectQuery", &Setup::native_connect_query), codec::required("fields", &Setup::fields),
    codec::optional("binaryName", &Setup::binary_name), codec::optional("docUrl", &Setup::doc_url),
    codec::required("group", &Setup::group), codec::required("showOnlyWhenInstalled", &Setup::show_only_when_installed),
    codec::required("aliases", &Setup::aliases), codec::required("supportsInstall", &Setup::supports_install),
    codec::required("supportsAuth", &Setup::supports_auth),
    codec::required("supportsAuthStatus", &Setup::supports_auth_status));

constexpr auto kProviderSetupCatalogListResponse = codec::record<ProviderSetupCatalogListResponse>(
    "ProviderSetupCatalogListResponse", codec::required("providers", &ProviderSetupCatalogListResponse::providers));

using FieldValue = ProviderConfigFieldValueDto;
constexpr auto kProviderConfigFieldValueDto = codec::record<FieldValue>(
    "ProviderConfigFieldValueDto", codec::required("key", &FieldValue::key),
    codec::optional_null("value", &FieldValue::value), codec::required("isSet", &FieldValue::is_set),
    codec::required("isSecret", &FieldValue::is_secret), codec::required("required", &FieldValue::required));

constexpr auto kProviderConfigReadResponse = codec::record<ProviderConfigReadResponse>(
    "ProviderConfigReadResponse", codec::required("fields", &ProviderConfigReadResponse::fields));

constexpr auto kProviderConfigStatusDto = codec::record<ProviderConfigStatusDto>(
    "ProviderConfigStatusDto", codec::required("providerId", &ProviderConfigStatusDto::provider_id),
    codec::required("isConfigured", &ProviderConfigStatusDto::is_configured));

constexpr auto kProviderConfigStatusResponse = codec::record<ProviderConfigStatusResponse>(
    "ProviderConfigStatusResponse", codec::required("statuses", &ProviderConfigStatusResponse::statuses));

constexpr auto kRefreshProviderInventorySkipDto = codec::record<RefreshProviderInventorySkipDto>(
    "RefreshProviderInventorySkipDto", codec::required("providerId", &RefreshProviderInventorySkipDto::provider_id),
    codec::required("reason", &RefreshProviderInventorySkipDto::reason));

constexpr auto kRefreshProviderInventoryResponse = codec::record<RefreshProviderInventoryResponse>(
    "RefreshProviderInventoryResponse", codec::required("started", &RefreshProviderInventoryResponse::started),
    codec::required("skipped", &RefreshProviderInventoryResponse::skipped));

constexpr auto kProviderConfigChangeResponse = codec::record<ProviderConfigChangeResponse>(
    "ProviderConfigChangeResponse", codec::required("status", &ProviderConfigChangeResponse::status),
    codec::required("refresh", &ProviderConfigChangeResponse::refresh));

using Secret = ProviderSecretDto;
constexpr auto kProviderSecretDto = codec::record<Secret>(
    "ProviderSecretDto", codec::required("id", &Secret::id), codec::required("provider", &Secret::provider),
    codec::required("providerDisplayName", &Secret::provider_display_name), codec::required("name", &Secret::name),
    codec::required("storage", &Secret::storage), codec::optional("expiresAt", &Secret::expires_at),
    codec::required("status", &Secret::status), codec::required("configured", &Secret::configured),
    codec::required("hasSecret", &Secret::has_secret), codec::required("canDelete", &Secret::can_delete),
    codec::required("canConfigure", &Secret::can_configure),
    codec::optional("configureProvider", &Secret::configure_provider));

constexpr auto kProviderSecretsListResponse = codec::record<ProviderSecretsListResponse>(
    "ProviderSecretsListResponse", codec::required("secrets", &ProviderSecretsListResponse::secrets));

using Custom = CustomProviderConfigDto;
constexpr auto kCustomProviderConfigDto = codec::record<Custom>(
    "CustomProviderConfigDto", codec::required("providerId", &Custom::provider_id),
    codec::required("engine", &Custom::engine), codec::required("displayName", &Custom::display_name),
    codec::required("apiUrl", &Custom::api_url), codec::required("models", &Custom::models),
    codec::optional("supportsStreaming", &Custom::supports_streaming), codec::required("headers", &Custom::headers),
    codec::required("requiresAuth", &Custom::requires_auth),
    codec::optional("catalogProviderId", &Custom::catalog_provider_id), codec::optional("basePath", &Custom::base_path),
    codec::required("toolshim", &Custom::toolshim), codec::optional("apiKeyEnv", &Custom::api_key_env),
    codec::required("apiKeySet", &Custom::api_key_set),
    codec::required("preservesThinking", &Custom::preserves_thinking));

constexpr auto kCustomProviderReadResponse = codec::record<CustomProviderReadResponse>(
    "CustomProviderReadResponse", codec::required("provider", &CustomProviderReadResponse::provider),
    codec::required("editable", &CustomProviderReadResponse::editable),
    codec::required("status", &CustomProviderReadResponse::status));

constexpr auto kCustomProviderCreateResponse = codec::record<CustomProviderCreateResponse>(
    "CustomProviderCreateResponse", codec::required("providerId", &CustomProviderCreateResponse::provider_id),
    codec::required("status", &CustomProviderCreateResponse::status),
    codec::required("refresh", &CustomProviderCreateResponse::refresh));

constexpr auto kCustomProviderUpdateResponse = codec::record<CustomProviderUpdateResponse>(
    "CustomProviderUpdateResponse", codec::required("providerId", &CustomProviderUpdateResponse::provider_id),
    codec::required("status", &CustomProviderUpdateResponse::status),
    codec::required("refresh", &CustomProviderUpdateResponse::refresh));

constexpr auto kCustomProviderDeleteResponse = codec::record<CustomProviderDeleteResponse>(
    "CustomProviderDeleteResponse", codec::required("providerId", &CustomProviderDeleteResponse::provider_id),
    codec::required("refresh", &CustomProviderDeleteResponse::refresh));

constexpr auto kProviderSupportedModelsListResponse = codec::record<ProviderSupportedModelsListResponse>(
    "ProviderSupportedModelsListResponse",
    codec::required("providerId", &ProviderSupportedModelsListResponse::provider_id),
    codec::required("models", &ProviderSupportedModelsListResponse::models));

constexpr auto kProviderReadinessCheckResponse = codec::record<ProviderReadinessCheckResponse>(
    "ProviderReadinessCheckResponse", codec::required("providerId", &ProviderReadinessCheckResponse::provider_id),
    codec::required("ready", &ProviderReadinessCheckResponse::ready),
    codec::optional("error", &ProviderReadinessCheckResponse::error));

using Canon = CanonicalModelInfoDto;
constexpr auto kCanonicalModelInfoDto = codec::record<Canon>(
    "CanonicalModelInfoDto", codec::required("provider", &Canon::provider), codec::required("model", &Canon::model),
    codec::required("contextLimit", &Canon::context_limit),
    codec::optional("maxOutputTokens", &Canon::max_output_tokens), codec::required("reasoning", &Canon::reasoning),
    codec::optional("inputTokenCost", &Canon::input_token_cost),
    codec::optional("outputTokenCost", &Canon::output_token_cost),
    codec::optional("cacheReadTokenCost", &Canon::cache_read_token_cost),
    codec::optional("cacheWriteTokenCost", &Canon::cache_write_token_cost),
    codec::required("currency", &Canon::currency));

constexpr auto kCanonicalModelInfoResponse = codec::record<CanonicalModelInfoResponse>(
    "CanonicalModelInfoResponse", codec::optional("modelInfo", &CanonicalModelInfoResponse::model_info));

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

NUVEX_WIRE_CHOICES(ProviderSetupCategoryDto, kProviderSetupCategoryDto)
NUVEX_WIRE_CHOICES(ProviderSetupGroupDto, kProviderSetupGroupDto)
NUVEX_WIRE_CHOICES(ProviderSetupMethodDto, kProviderSetupMethodDto)
NUVEX_WIRE_CHOICES(ProviderSecretStorageDto, kProviderSecretStorageDto)
NUVEX_WIRE_CHOICES(ProviderSecretStatusDto, kProviderSecretStatusDto)
NUVEX_WIRE_CHOICES(RefreshProviderInventorySkipReasonDto, kRefreshProviderInventorySkipReasonDto)

NUVEX_WIRE_TABLE(ProviderConfigKey, kProviderConfigKey)
NUVEX_WIRE_TABLE(ProviderInventoryModelDto, kProviderInventoryModelDto)
NUVEX_WIRE_TABLE(ProviderInventoryEntryDto, kProviderInventoryEntryDto)
NUVEX_WIRE_TABLE(ListProvidersResponse, kListProvidersResponse)
NUVEX_WIRE_TABLE(ProviderTemplateCatalogEntryDto, kProviderTemplateCatalogEntryDto)
NUVEX_WIRE_TABLE(ProviderCatalogListResponse, kProviderCatalogListResponse)
NUVEX_WIRE_TABLE(ProviderTemplateCapabilitiesDto, kProviderTemplateCapabilitiesDto)
NUVEX_WIRE_TABLE(ProviderTemplateModelDto, kProviderTemplateModelDto)
NUVEX_WIRE_TABLE(ProviderTemplateDto, kProviderTemplateDto)
NUVEX_WIRE_TABLE(ProviderCatalogTemplateResponse, kProviderCatalogTemplateResponse)
NUVEX_WIRE_TABLE(ProviderSetupFieldDto, kProviderSetupFieldDto)
NUVEX_WIRE_TABLE(ProviderSetupCatalogEntryDto, kProviderSetupCatalogEntryDto)
NUVEX_WIRE_TABLE(ProviderSetupCatalogListResponse, kProviderSetupCatalogListResponse)
NUVEX_WIRE_TABLE(ProviderConfigFieldValueDto, kProviderConfigFieldValueDto)
NUVEX_WIRE_TABLE(ProviderConfigReadResponse, kProviderConfigReadResponse)
NUVEX_WIRE_TABLE(ProviderConfigStatusDto, kProviderConfigStatusDto)
NUVEX_WIRE_TABLE(ProviderConfigStatusResponse, kProviderConfigStatusResponse)
NUVEX_WIRE_TABLE(RefreshProviderInventorySkipDto, kRefreshProviderInventorySkipDto)
NUVEX_WIRE_TABLE(RefreshProviderInventoryResponse, kRefreshProviderInventoryResponse)
NUVEX_WIRE_TABLE(ProviderConfigChangeResponse, kProviderConfigChangeResponse)
NUVEX_WIRE_TABLE(ProviderSecretDto, kProviderSecretDto)
NUVEX_WIRE_TABLE(ProviderSecretsListResponse, kProviderSecretsListResponse)
NUVEX_WIRE_TABLE(CustomProviderConfigDto, kCustomProviderConfigDto)
NUVEX_WIRE_TABLE(CustomProviderReadResponse, kCustomProviderReadResponse)
NUVEX_WIRE_TABLE(CustomProviderCreateResponse, kCustomProviderCreateResponse)
NUVEX_WIRE_TABLE(CustomProviderUpdateResponse, kCustomProviderUpdateResponse)
NUVEX_WIRE_TABLE(CustomProviderDeleteResponse, kCustomProviderDeleteResponse)
NUVEX_WIRE_TABLE(ProviderSupportedModelsListResponse, kProviderSupportedModelsListResponse)
NUVEX_WIRE_TABLE(ProviderReadinessCheckResponse, kProviderReadinessCheckResponse)
NUVEX_WIRE_TABLE(CanonicalModelInfoDto, kCanonicalModelInfoDto)
NUVEX_WIRE_TABLE(CanonicalModelInfoResponse, kCanonicalModelInfoResponse)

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
