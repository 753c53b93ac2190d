// The provider methods' answers about providers, their templates and their set-up,
// in a file of their own so that no one file holds every table's instantiations.

#include "protocol_types/custom_requests/providers.hpp"

#include "base/record_codec.hpp"

namespace nuvex::protocol_types {

namespace codec = base::codec;

namespace {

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


}  // namespace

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

}  // namespace nuvex::protocol_types
