#pragma once

// Records of the provider methods ("_nuvex/unstable/providers/..."): the
// inventory, the provider and setup catalogues, a provider's settings and
// secrets, custom providers, readiness, inventory refresh and canonical model
// information. Requests are read from the method's params and responses
// written as its result; every record can be written, so that requests also
// have a log form.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/record.hpp"
#include "protocol_types/custom_requests/wire.hpp"

namespace nuvex::protocol_types {

using base::Json;

// ---- requests ----

struct ListProvidersRequest {
  std::vector<std::string> provider_ids{};
  bool operator==(const ListProvidersRequest&) const = default;
};

struct ProviderCatalogListRequest {
  std::optional<std::string> format{};
  bool operator==(const ProviderCatalogListRequest&) const = default;
};

struct ProviderCatalogTemplateRequest {
  std::string provider_id{};
  bool operator==(const ProviderCatalogTemplateRequest&) const = default;
};

struct ProviderSetupCatalogListRequest {
  bool operator==(const ProviderSetupCatalogListRequest&) const = default;
};

struct ProviderConfigReadRequest {
  std::string provider_id{};
  bool operator==(const ProviderConfigReadRequest&) const = default;
};

struct ProviderConfigFieldUpdate {
  std::string key{};
  std::string value{};
  bool operator==(const ProviderConfigFieldUpdate&) const = default;
};

struct ProviderConfigSaveRequest {
  std::string provider_id{};
  std::vector<ProviderConfigFieldUpdate> fields{};
  bool operator==(const ProviderConfigSaveRequest&) const = default;
};

struct ProviderConfigAuthenticateRequest {
  std::string provider_id{};
  bool operator==(const ProviderConfigAuthenticateRequest&) const = default;
};

struct ProviderConfigDeleteRequest {
  std::string provider_id{};
  bool operator==(const ProviderConfigDeleteRequest&) const = default;
};

struct ProviderConfigStatusRequest {
  std::vector<std::string> provider_ids{};
  bool operator==(const ProviderConfigStatusRequest&) const = default;
};

struct ProviderSecretsListRequest {
  bool operator==(const ProviderSecretsListRequest&) const = default;
};

struct ProviderSecretDeleteRequest {
  std::string id{};
  bool operator==(const ProviderSecretDeleteRequest&) const = default;
};

struct CustomProviderReadRequest {
  std::string provider_id{};
  bool operator==(const CustomProviderReadRequest&) const = default;
};

// A custom provider as the client defines it. It has no key of its own: its
// keys stand beside those of the create or update request.
struct CustomProviderUpsertDto {
  std::string engine{};
  std::string display_name{};
  std::string api_url{};
  std::optional<std::string> api_key{};
  std::vector<std::string> models{};
  std::optional<bool> supports_streaming{};
  std::map<std::string, std::string> headers{};
  bool requires_auth = false;
  std::optional<std::string> catalog_provider_id{};
  std::optional<std::string> base_path{};
  std::optional<bool> preserves_thinking{};
  bool operator==(const CustomProviderUpsertDto&) const = default;
};

struct CustomProviderCreateRequest {
  bool toolshim = false;
  CustomProviderUpsertDto provider{};
  bool operator==(const CustomProviderCreateRequest&) const = default;
};

struct CustomProviderUpdateRequest {
  std::string provider_id{};
  bool toolshim = false;
  CustomProviderUpsertDto provider{};
  bool operator==(const CustomProviderUpdateRequest&) const = default;
};

struct CustomProviderDeleteRequest {
  std::string provider_id{};
  bool operator==(const CustomProviderDeleteRequest&) const = default;
};

struct ProviderSupportedModelsListRequest {
  std::string provider_id{};
  bool operator==(const ProviderSupportedModelsListRequest&) const = default;
};

struct ProviderReadinessCheckRequest {
  std::string provider_id{};
  bool operator==(const ProviderReadinessCheckRequest&) const = default;
};

struct RefreshProviderInventoryRequest {
  std::vector<std::string> provider_ids{};
  bool operator==(const RefreshProviderInventoryRequest&) const = default;
};

struct CanonicalModelInfoRequest {
  std::string provider{};
  std::string model{};
  bool operator==(const CanonicalModelInfoRequest&) const = default;
};

// ---- choices ----

enum class ProviderSetupCategoryDto { Agent, Model };
enum class ProviderSetupGroupDto { Default, Additional };
enum class ProviderSetupMethodDto {
  None,
  SingleApiKey,
  ConfigFields,
  HostWithOauthFallback,
  OauthBrowser,
  OauthDeviceCode,
  CloudCredentials,
  Local,
  CliAuth,
};
enum class ProviderSecretStorageDto { SecretStore, ProviderCache };
enum class ProviderSecretStatusDto { Valid, Expired, Unknown };
enum class RefreshProviderInventorySkipReasonDto {
  UnknownProvider,
  NotConfigured,
  DoesNotSupportRefresh,
  AlreadyRefreshing,
};

// ---- responses ----

// One setting a provider needs, field for field its `ConfigKey`.
struct ProviderConfigKey {
  std::string name{};
  bool required = false;
  bool secret = false;
  std::optional<std::string> default_value{};
  bool oauth_flow = false;
  bool device_code_flow = false;
  bool primary = false;
  bool operator==(const ProviderConfigKey&) const = default;
};

struct ProviderInventoryModelDto {
  std::string id{};
  std::string name{};
  std::optional<std::string> family{};
  std::optional<std::uint64_t> context_limit{};
  std::optional<bool> reasoning{};
  bool recommended = false;
  bool operator==(const ProviderInventoryModelDto&) const = default;
};

struct ProviderInventoryEntryDto {
  std::string provider_id{};
  std::string provider_name{};
  std::string description{};
  std::string default_model{};
  bool configured = false;
  bool available = false;
  std::string provider_type{};
  bool acp = false;
  bool visible_in_setup = false;
  bool deprecated = false;
  std::optional<std::string> replacement{};
  std::vector<ProviderConfigKey> config_keys{};
  std::vector<std::string> setup_steps{};
  bool supports_refresh = false;
  bool refreshing = false;
  std::vector<ProviderInventoryModelDto> models{};
  std::optional<std::string> last_updated_at{};
  std::optional<std::string> last_refresh_attempt_at{};
  std::optional<std::string> last_refresh_error{};
  bool stale = false;
  bool operator==(const ProviderInventoryEntryDto&) const = default;
};

struct ListProvidersResponse {
  std::vector<ProviderInventoryEntryDto> entries{};
  bool operator==(const ListProvidersResponse&) const = default;
};

struct ProviderTemplateCatalogEntryDto {
  std::string provider_id{};
  std::string name{};
  std::string format{};
  std::string api_url{};
  std::uint64_t model_count = 0;
  std::string doc_url{};
  std::string env_var{};
  bool operator==(const ProviderTemplateCatalogEntryDto&) const = default;
};

struct ProviderCatalogListResponse {
  std::vector<ProviderTemplateCatalogEntryDto> providers{};
  bool operator==(const ProviderCatalogListResponse&) const = default;
};

struct ProviderTemplateCapabilitiesDto {
  bool tool_call = false;
  bool reasoning = false;
  bool attachment = false;
  bool temperature = false;
  bool operator==(const ProviderTemplateCapabilitiesDto&) const = default;
};

struct ProviderTemplateModelDto {
  std::string id{};
  std::string name{};
  std::uint64_t context_limit = 0;
  ProviderTemplateCapabilitiesDto capabilities{};
  bool deprecated = false;
  bool operator==(const ProviderTemplateModelDto&) const = default;
};

struct ProviderTemplateDto {
  std::string provider_id{};
  std::string name{};
  std::string format{};
  std::string api_url{};
  std::vector<ProviderTemplateModelDto> models{};
  bool supports_streaming = false;
  std::string env_var{};
  std::string doc_url{};
  bool operator==(const ProviderTemplateDto&) const = default;
};

struct ProviderCatalogTemplateResponse {
  ProviderTemplateDto template_{};
  bool operator==(const ProviderCatalogTemplateResponse&) const = default;
};

struct ProviderSetupFieldDto {
  std::string key{};
  std::string label{};
  bool secret = false;
  bool required = false;
  std::optional<std::string> placeholder{};
  std::optional<std::string> default_value{};
  bool operator==(const ProviderSetupFieldDto&) const = default;
};

struct ProviderSetupCatalogEntryDto {
  std::string provider_id{};
  std::string name{};
  ProviderSetupCategoryDto category = ProviderSetupCategoryDto::Agent;
  bool acp = false;
  std::string description{};
  ProviderSetupMethodDto setup_method = ProviderSetupMethodDto::None;
  std::optional<std::string> native_connect_query{};
  std::vector<ProviderSetupFieldDto> fields{};
  std::optional<std::string> binary_name{};
  std::optional<std::string> doc_url{};
  ProviderSetupGroupDto group = ProviderSetupGroupDto::Default;
  bool show_only_when_installed = false;
  std::vector<std::string> aliases{};
  bool supports_install = false;
  bool supports_auth = false;
  bool supports_auth_status = false;
  bool operator==(const ProviderSetupCatalogEntryDto&) const = default;
};

struct ProviderSetupCatalogListResponse {
  std::vector<ProviderSetupCatalogEntryDto> providers{};
  bool operator==(const ProviderSetupCatalogListResponse&) const = default;
};

struct ProviderConfigFieldValueDto {
  std::string key{};
  std::optional<std::string> value{};
  bool is_set = false;
  bool is_secret = false;
  bool required = false;
  bool operator==(const ProviderConfigFieldValueDto&) const = default;
};

struct ProviderConfigReadResponse {
  std::vector<ProviderConfigFieldValueDto> fields{};
  bool operator==(const ProviderConfigReadResponse&) const = default;
};

struct ProviderConfigStatusDto {
  std::string provider_id{};
  bool is_configured = false;
  bool operator==(const ProviderConfigStatusDto&) const = default;
};

struct ProviderConfigStatusResponse {
  std::vector<ProviderConfigStatusDto> statuses{};
  bool operator==(const ProviderConfigStatusResponse&) const = default;
};

struct RefreshProviderInventorySkipDto {
  std::string provider_id{};
  RefreshProviderInventorySkipReasonDto reason = RefreshProviderInventorySkipReasonDto::UnknownProvider;
  bool operator==(const RefreshProviderInventorySkipDto&) const = default;
};

struct RefreshProviderInventoryResponse {
  std::vector<std::string> started{};
  std::vector<RefreshProviderInventorySkipDto> skipped{};
  bool operator==(const RefreshProviderInventoryResponse&) const = default;
};

struct ProviderConfigChangeResponse {
  ProviderConfigStatusDto status{};
  RefreshProviderInventoryResponse refresh{};
  bool operator==(const ProviderConfigChangeResponse&) const = default;
};

// A stored credential, described without its value.
struct ProviderSecretDto {
  std::string id{};
  std::string provider{};
  std::string provider_display_name{};
  std::string name{};
  ProviderSecretStorageDto storage = ProviderSecretStorageDto::SecretStore;
  std::optional<std::string> expires_at{};
  ProviderSecretStatusDto status = ProviderSecretStatusDto::Unknown;
  bool configured = false;
  bool has_secret = false;
  bool can_delete = false;
  bool can_configure = false;
  std::optional<std::string> configure_provider{};
  bool operator==(const ProviderSecretDto&) const = default;
};

struct ProviderSecretsListResponse {
  std::vector<ProviderSecretDto> secrets{};
  bool operator==(const ProviderSecretsListResponse&) const = default;
};

// A stored custom provider. The API key itself is never reported: only the
// setting holding it and whether it is set.
struct CustomProviderConfigDto {
  std::string provider_id{};
  std::string engine{};
  std::string display_name{};
  std::string api_url{};
  std::vector<std::string> models{};
  std::optional<bool> supports_streaming{};
  std::map<std::string, std::string> headers{};
  bool requires_auth = false;
  std::optional<std::string> catalog_provider_id{};
  std::optional<std::string> base_path{};
  bool toolshim = false;
  std::optional<std::string> api_key_env{};
  bool api_key_set = false;
  bool preserves_thinking = false;
  bool operator==(const CustomProviderConfigDto&) const = default;
};

struct CustomProviderReadResponse {
  CustomProviderConfigDto provider{};
  bool editable = false;
  ProviderConfigStatusDto status{};
  bool operator==(const CustomProviderReadResponse&) const = default;
};

struct CustomProviderCreateResponse {
  std::string provider_id{};
  ProviderConfigStatusDto status{};
  RefreshProviderInventoryResponse refresh{};
  bool operator==(const CustomProviderCreateResponse&) const = default;
};

struct CustomProviderUpdateResponse {
  std::string provider_id{};
  ProviderConfigStatusDto status{};
  RefreshProviderInventoryResponse refresh{};
  bool operator==(const CustomProviderUpdateResponse&) const = default;
};

struct CustomProviderDeleteResponse {
  std::string provider_id{};
  RefreshProviderInventoryResponse refresh{};
  bool operator==(const CustomProviderDeleteResponse&) const = default;
};

struct ProviderSupportedModelsListResponse {
  std::string provider_id{};
  std::vector<std::string> models{};
  bool operator==(const ProviderSupportedModelsListResponse&) const = default;
};

struct ProviderReadinessCheckResponse {
  std::string provider_id{};
  bool ready = false;
  std::optional<std::string> error{};
  bool operator==(const ProviderReadinessCheckResponse&) const = default;
};

struct CanonicalModelInfoDto {
  std::string provider{};
  std::string model{};
  std::uint64_t context_limit = 0;
  std::optional<std::uint64_t> max_output_tokens{};
  bool reasoning = false;
  std::optional<double> input_token_cost{};
  std::optional<double> output_token_cost{};
  std::optional<double> cache_read_token_cost{};
  std::optional<double> cache_write_token_cost{};
  std::string currency{};
  bool operator==(const CanonicalModelInfoDto&) const = default;
};

struct CanonicalModelInfoResponse {
  std::optional<CanonicalModelInfoDto> model_info{};
  bool operator==(const CanonicalModelInfoResponse&) const = default;
};

// ---- codec ----

NUVEX_WIRE_RECORD(ListProvidersRequest);
NUVEX_WIRE_RECORD(ProviderCatalogListRequest);
NUVEX_WIRE_RECORD(ProviderCatalogTemplateRequest);
NUVEX_WIRE_RECORD(ProviderSetupCatalogListRequest);
NUVEX_WIRE_RECORD(ProviderConfigReadRequest);
NUVEX_WIRE_RECORD(ProviderConfigFieldUpdate);
NUVEX_WIRE_RECORD(ProviderConfigSaveRequest);
NUVEX_WIRE_RECORD(ProviderConfigAuthenticateRequest);
NUVEX_WIRE_RECORD(ProviderConfigDeleteRequest);
NUVEX_WIRE_RECORD(ProviderConfigStatusRequest);
NUVEX_WIRE_RECORD(ProviderSecretsListRequest);
NUVEX_WIRE_RECORD(ProviderSecretDeleteRequest);
NUVEX_WIRE_RECORD(CustomProviderReadRequest);
NUVEX_WIRE_RECORD(CustomProviderUpsertDto);
NUVEX_WIRE_RECORD(CustomProviderCreateRequest);
NUVEX_WIRE_RECORD(CustomProviderUpdateRequest);
NUVEX_WIRE_RECORD(CustomProviderDeleteRequest);
NUVEX_WIRE_RECORD(ProviderSupportedModelsListRequest);
NUVEX_WIRE_RECORD(ProviderReadinessCheckRequest);
NUVEX_WIRE_RECORD(RefreshProviderInventoryRequest);
NUVEX_WIRE_RECORD(CanonicalModelInfoRequest);
NUVEX_WIRE_RECORD(ProviderConfigKey);
NUVEX_WIRE_RECORD(ProviderInventoryModelDto);
NUVEX_WIRE_RECORD(ProviderInventoryEntryDto);
NUVEX_WIRE_RECORD(ListProvidersResponse);
NUVEX_WIRE_RECORD(ProviderTemplateCatalogEntryDto);
NUVEX_WIRE_RECORD(ProviderCatalogListResponse);
NUVEX_WIRE_RECORD(ProviderTemplateCapabilitiesDto);
NUVEX_WIRE_RECORD(ProviderTemplateModelDto);
NUVEX_WIRE_RECORD(ProviderTemplateDto);
NUVEX_WIRE_RECORD(ProviderCatalogTemplateResponse);
NUVEX_WIRE_RECORD(ProviderSetupFieldDto);
NUVEX_WIRE_RECORD(ProviderSetupCatalogEntryDto);
NUVEX_WIRE_RECORD(ProviderSetupCatalogListResponse);
NUVEX_WIRE_RECORD(ProviderConfigFieldValueDto);
NUVEX_WIRE_RECORD(ProviderConfigReadResponse);
NUVEX_WIRE_RECORD(ProviderConfigStatusDto);
NUVEX_WIRE_RECORD(ProviderConfigStatusResponse);
NUVEX_WIRE_RECORD(RefreshProviderInventorySkipDto);
NUVEX_WIRE_RECORD(RefreshProviderInventoryResponse);
NUVEX_WIRE_RECORD(ProviderConfigChangeResponse);
NUVEX_WIRE_RECORD(ProviderSecretDto);
NUVEX_WIRE_RECORD(ProviderSecretsListResponse);
NUVEX_WIRE_RECORD(CustomProviderConfigDto);
NUVEX_WIRE_RECORD(CustomProviderReadResponse);
NUVEX_WIRE_RECORD(CustomProviderCreateResponse);
NUVEX_WIRE_RECORD(CustomProviderUpdateResponse);
NUVEX_WIRE_RECORD(CustomProviderDeleteResponse);
NUVEX_WIRE_RECORD(ProviderSupportedModelsListResponse);
NUVEX_WIRE_RECORD(ProviderReadinessCheckResponse);
NUVEX_WIRE_RECORD(CanonicalModelInfoDto);
NUVEX_WIRE_RECORD(CanonicalModelInfoResponse);
NUVEX_WIRE_RECORD(ProviderSetupCategoryDto);
NUVEX_WIRE_RECORD(ProviderSetupGroupDto);
NUVEX_WIRE_RECORD(ProviderSetupMethodDto);
NUVEX_WIRE_RECORD(ProviderSecretStorageDto);
NUVEX_WIRE_RECORD(ProviderSecretStatusDto);
NUVEX_WIRE_RECORD(RefreshProviderInventorySkipReasonDto);

// The JSON form with "***" for the API key and credential-like headers.
base::Json to_log_json(const CustomProviderCreateRequest& request);
base::Json to_log_json(const CustomProviderUpdateRequest& request);
// The JSON form with "***" for the values of credential-like settings.
base::Json to_log_json(const ProviderConfigSaveRequest& request);

}  // namespace nuvex::protocol_types
