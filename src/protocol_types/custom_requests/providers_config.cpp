// The provider methods' answers about configuration, secrets, custom providers
// and models, in a file of their own so that no one file holds every table's
// instantiations.

#include "protocol_types/custom_requests/providers.hpp"

#include "base/record_codec.hpp"

namespace nuvex::protocol_types {

namespace codec = base::codec;

namespace {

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

}  // namespace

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

}  // namespace nuvex::protocol_types
