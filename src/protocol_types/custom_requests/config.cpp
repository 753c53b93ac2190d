#include "protocol_types/custom_requests/config.hpp"

#include "acp_sdk/types/log_form.hpp"
#include "base/record_codec.hpp"
#include "protocol_types/custom_requests/log_form.hpp"

namespace nuvex::protocol_types {

namespace codec = base::codec;

namespace {

using Builtin = NuvexExtension::Builtin;
using Platform = NuvexExtension::Platform;

using Mcp = NuvexExtension::Mcp;
constexpr auto kMcp = codec::record<Mcp>(
    "NuvexExtension::Mcp", codec::required("server", &Mcp::server),
    codec::omitted_when_empty("envKeys", &Mcp::env_keys), codec::optional("description", &Mcp::description),
    codec::optional("timeout", &Mcp::timeout), codec::optional("socket", &Mcp::socket),
    codec::optional("clientId", &Mcp::client_id), codec::optional("clientSecretKey", &Mcp::client_secret_key),
    codec::omitted_when_empty("scopes", &Mcp::scopes), codec::optional("bundled", &Mcp::bundled),
    codec::optional("available_tools", &Mcp::available_tools));

constexpr auto kNuvexExtension =
    codec::tagged<NuvexExtension>("type", "NuvexExtension", codec::alternative<Builtin>("builtin"),
                                  codec::alternative<Platform>("platform"), codec::alternative<Mcp>("mcp"));

constexpr auto kPreferenceKey = codec::choices<PreferenceKey>({
    {"autoCompactThreshold", PreferenceKey::AutoCompactThreshold},
    {"nuvexThinkingEffort", PreferenceKey::NuvexThinkingEffort},
    {"voiceAutoSubmitPhrases", PreferenceKey::VoiceAutoSubmitPhrases},
    {"voiceDictationProvider", PreferenceKey::VoiceDictationProvider},
    {"voiceDictationPreferredMic", PreferenceKey::VoiceDictationPreferredMic},
});

constexpr auto kPreferenceValue =
    codec::record<PreferenceValue>("PreferenceValue", codec::required("key", &PreferenceValue::key),
                                   codec::defaulted("value", &PreferenceValue::value));

// ---- requests ----

constexpr auto kConfigReadRequest =
    codec::record<ConfigReadRequest>("ConfigReadRequest", codec::required("key", &ConfigReadRequest::key),
                                     codec::defaulted("isSecret", &ConfigReadRequest::is_secret));
constexpr auto kConfigReadAllRequest = codec::record<ConfigReadAllRequest>("ConfigReadAllRequest");
constexpr auto kConfigUpsertRequest =
    codec::record<ConfigUpsertRequest>("ConfigUpsertRequest", codec::required("key", &ConfigUpsertRequest::key),
                                       codec::required("value", &ConfigUpsertRequest::value),
                                       codec::defaulted("isSecret", &ConfigUpsertRequest::is_secret));
constexpr auto kConfigRemoveRequest =
    codec::record<ConfigRemoveRequest>("ConfigRemoveRequest", codec::required("key", &ConfigRemoveRequest::key),
                                       codec::defaulted("isSecret", &ConfigRemoveRequest::is_secret));
constexpr auto kAddConfigExtensionRequest = codec::record<AddConfigExtensionRequest>(
    "AddConfigExtensionRequest", codec::required("extension", &AddConfigExtensionRequest::extension),
    codec::defaulted("enabled", &AddConfigExtensionRequest::enabled));
constexpr auto kSetConfigExtensionEnabledRequest = codec::record<SetConfigExtensionEnabledRequest>(
    "SetConfigExtensionEnabledRequest", codec::required("configKey", &SetConfigExtensionEnabledRequest::config_key),
    codec::required("enabled", &SetConfigExtensionEnabledRequest::enabled));
constexpr auto kRemoveConfigExtensionRequest = codec::record<RemoveConfigExtensionRequest>(
    "RemoveConfigExtensionRequest", codec::required("configKey", &RemoveConfigExtensionRequest::config_key));
constexpr auto kPreferencesReadRequest = codec::record<PreferencesReadRequest>(
    "PreferencesReadRequest", codec::defaulted("keys", &PreferencesReadRequest::keys));
constexpr auto kPreferencesSaveRequest = codec::record<PreferencesSaveRequest>(
    "PreferencesSaveRequest", codec::defaulted("values", &PreferencesSaveRequest::values));
constexpr auto kDefaultsReadRequest = codec::record<DefaultsReadRequest>("DefaultsReadRequest");
constexpr auto kDefaultsSaveRequest = codec::record<DefaultsSaveRequest>(
    "DefaultsSaveRequest", codec::required("providerId", &DefaultsSaveRequest::provider_id),
    codec::optional("modelId", &DefaultsSaveRequest::model_id));
constexpr auto kDefaultsClearRequest = codec::record<DefaultsClearRequest>("DefaultsClearRequest");

// ---- responses ----

constexpr auto kConfigReadResponse =
    codec::record<ConfigReadResponse>("ConfigReadResponse", codec::required("value", &ConfigReadResponse::value));
constexpr auto kConfigReadAllResponse = codec::record<ConfigReadAllResponse>(
    "ConfigReadAllResponse", codec::required("config", &ConfigReadAllResponse::config));
constexpr auto kNuvexExtensionEntry = codec::record<NuvexExtensionEntry>(
    "NuvexExtensionEntry", codec::required("extension", &NuvexExtensionEntry::extension),
    codec::required("enabled", &NuvexExtensionEntry::enabled),
    codec::optional("configKey", &NuvexExtensionEntry::config_key));
constexpr auto kGetConfigExtensionsResponse = codec::record<GetConfigExtensionsResponse>(
    "GetConfigExtensionsResponse", codec::required("extensions", &GetConfigExtensionsResponse::extensions),
    codec::required("warnings", &GetConfigExtensionsResponse::warnings));
constexpr auto kPreferencesReadResponse = codec::record<PreferencesReadResponse>(
    "PreferencesReadResponse", codec::required("values", &PreferencesReadResponse::values));
constexpr auto kDefaultsReadResponse = codec::record<DefaultsReadResponse>(
    "DefaultsReadResponse", codec::optional_null("providerId", &DefaultsReadResponse::provider_id),
    codec::optional_null("modelId", &DefaultsReadResponse::model_id));

}  // namespace

NUVEX_WIRE_TABLE(NuvexExtension::Mcp, kMcp)
NUVEX_WIRE_UNION(NuvexExtension, kNuvexExtension)
NUVEX_WIRE_CHOICES(PreferenceKey, kPreferenceKey)
NUVEX_WIRE_TABLE(PreferenceValue, kPreferenceValue)
NUVEX_WIRE_TABLE(ConfigReadRequest, kConfigReadRequest)
NUVEX_WIRE_TABLE(ConfigReadAllRequest, kConfigReadAllRequest)
NUVEX_WIRE_TABLE(ConfigUpsertRequest, kConfigUpsertRequest)
NUVEX_WIRE_TABLE(ConfigRemoveRequest, kConfigRemoveRequest)
NUVEX_WIRE_TABLE(AddConfigExtensionRequest, kAddConfigExtensionRequest)
NUVEX_WIRE_TABLE(SetConfigExtensionEnabledRequest, kSetConfigExtensionEnabledRequest)
NUVEX_WIRE_TABLE(RemoveConfigExtensionRequest, kRemoveConfigExtensionRequest)
NUVEX_WIRE_TABLE(PreferencesReadRequest, kPreferencesReadRequest)
NUVEX_WIRE_TABLE(PreferencesSaveRequest, kPreferencesSaveRequest)
NUVEX_WIRE_TABLE(DefaultsReadRequest, kDefaultsReadRequest)
NUVEX_WIRE_TABLE(DefaultsSaveRequest, kDefaultsSaveRequest)
NUVEX_WIRE_TABLE(DefaultsClearRequest, kDefaultsClearRequest)
NUVEX_WIRE_TABLE(ConfigReadResponse, kConfigReadResponse)
NUVEX_WIRE_TABLE(ConfigReadAllResponse, kConfigReadAllResponse)
NUVEX_WIRE_TABLE(NuvexExtensionEntry, kNuvexExtensionEntry)
NUVEX_WIRE_TABLE(GetConfigExtensionsResponse, kGetConfigExtensionsResponse)
NUVEX_WIRE_TABLE(PreferencesReadResponse, kPreferencesReadResponse)
NUVEX_WIRE_TABLE(DefaultsReadResponse, kDefaultsReadResponse)

base::Json to_log_json(const ConfigUpsertRequest& request) {
  base::Json out = to_json(request);
  if (request.is_secret) {
    if (base::Json* value = base::find_member(out, "value")) *value = kMaskedValue;
  }
  return out;
}

base::Json to_log_json(const NuvexExtension& extension) {
  base::Json out = to_json(extension);
  const auto* mcp = std::get_if<NuvexExtension::Mcp>(&extension.kind);
  if (base::Json* server = base::find_member(out, "server"); mcp && server) *server = acp_sdk::log_form(mcp->server);
  return out;
}

base::Json to_log_json(const AddConfigExtensionRequest& request) {
  base::Json out = to_json(request);
  if (base::Json* extension = base::find_member(out, "extension")) *extension = to_log_json(request.extension);
  return out;
}

}  // namespace nuvex::protocol_types
