#pragma once

// Records of the configuration methods: single values, the whole
// configuration, the extensions recorded there, the user preferences and the
// default provider and model. `NuvexExtension` is also the extension form of
// the session-extension methods.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "acp_sdk/types/mcp_server.hpp"
#include "base/record.hpp"
#include "protocol_types/custom_requests/wire.hpp"
#include "protocol_types/extension_dto.hpp"

namespace nuvex::protocol_types {

using base::Json;

// An extension definition, tagged by "type"; its built-in and platform kinds
// are those of every client form.
struct NuvexExtension {
  using Builtin = BuiltinExtensionDto;
  using Platform = PlatformExtensionDto;
  // Its name is the server's. `env_keys` and `client_secret_key` name
  // settings; they hold no secret values.
  struct Mcp {
    acp_sdk::McpServer server{};
    std::vector<std::string> env_keys{};
    std::optional<std::string> description{};
    std::optional<std::uint64_t> timeout{};
    std::optional<std::string> socket{};
    std::optional<std::string> client_id{};
    std::optional<std::string> client_secret_key{};
    std::vector<std::string> scopes{};
    std::optional<bool> bundled{};
    std::optional<std::vector<std::string>> available_tools{};
    bool operator==(const Mcp&) const = default;
  };

  std::variant<Builtin, Platform, Mcp> kind{Builtin{}};

  NuvexExtension() = default;
  NuvexExtension(Builtin v) : kind(std::move(v)) {}
  NuvexExtension(Platform v) : kind(std::move(v)) {}
  NuvexExtension(Mcp v) : kind(std::move(v)) {}

  bool operator==(const NuvexExtension&) const = default;
};

enum class PreferenceKey {
  AutoCompactThreshold,
  NuvexThinkingEffort,
  VoiceAutoSubmitPhrases,
  VoiceDictationProvider,
  VoiceDictationPreferredMic,
};

struct PreferenceValue {
  PreferenceKey key = PreferenceKey::AutoCompactThreshold;
  Json value{};
  bool operator==(const PreferenceValue&) const = default;
};

// ---- requests ----

// `is_secret` picks the secret store over the plain configuration.
struct ConfigReadRequest {
  std::string key{};
  bool is_secret = false;
  bool operator==(const ConfigReadRequest&) const = default;
};

struct ConfigReadAllRequest {
  bool operator==(const ConfigReadAllRequest&) const = default;
};

struct ConfigUpsertRequest {
  std::string key{};
  Json value{};
  bool is_secret = false;
  bool operator==(const ConfigUpsertRequest&) const = default;
};

struct ConfigRemoveRequest {
  std::string key{};
  bool is_secret = false;
  bool operator==(const ConfigRemoveRequest&) const = default;
};

struct AddConfigExtensionRequest {
  NuvexExtension extension{};
  bool enabled = false;
  bool operator==(const AddConfigExtensionRequest&) const = default;
};

struct SetConfigExtensionEnabledRequest {
  std::string config_key{};
  bool enabled = false;
  bool operator==(const SetConfigExtensionEnabledRequest&) const = default;
};

struct RemoveConfigExtensionRequest {
  std::string config_key{};
  bool operator==(const RemoveConfigExtensionRequest&) const = default;
};

struct PreferencesReadRequest {
  std::vector<PreferenceKey> keys{};
  bool operator==(const PreferencesReadRequest&) const = default;
};

struct PreferencesSaveRequest {
  std::vector<PreferenceValue> values{};
  bool operator==(const PreferencesSaveRequest&) const = default;
};

struct DefaultsReadRequest {
  bool operator==(const DefaultsReadRequest&) const = default;
};

struct DefaultsSaveRequest {
  std::string provider_id{};
  std::optional<std::string> model_id{};
  bool operator==(const DefaultsSaveRequest&) const = default;
};

struct DefaultsClearRequest {
  bool operator==(const DefaultsClearRequest&) const = default;
};

// ---- responses ----

struct ConfigReadResponse {
  Json value{};
  bool operator==(const ConfigReadResponse&) const = default;
};

struct ConfigReadAllResponse {
  Json config = Json::object();
  bool operator==(const ConfigReadAllResponse&) const = default;
};

struct NuvexExtensionEntry {
  NuvexExtension extension{};
  bool enabled = false;
  std::optional<std::string> config_key{};
  bool operator==(const NuvexExtensionEntry&) const = default;
};

struct GetConfigExtensionsResponse {
  std::vector<NuvexExtensionEntry> extensions{};
  std::vector<std::string> warnings{};
  bool operator==(const GetConfigExtensionsResponse&) const = default;
};

struct PreferencesReadResponse {
  std::vector<PreferenceValue> values{};
  bool operator==(const PreferencesReadResponse&) const = default;
};

struct DefaultsReadResponse {
  std::optional<std::string> provider_id{};
  std::optional<std::string> model_id{};
  bool operator==(const DefaultsReadResponse&) const = default;
};

// ---- codec ----

NUVEX_WIRE_RECORD(NuvexExtension::Mcp);
NUVEX_WIRE_RECORD(NuvexExtension);
NUVEX_WIRE_RECORD(PreferenceKey);
NUVEX_WIRE_RECORD(PreferenceValue);
NUVEX_WIRE_RECORD(ConfigReadRequest);
NUVEX_WIRE_RECORD(ConfigReadAllRequest);
NUVEX_WIRE_RECORD(ConfigUpsertRequest);
NUVEX_WIRE_RECORD(ConfigRemoveRequest);
NUVEX_WIRE_RECORD(AddConfigExtensionRequest);
NUVEX_WIRE_RECORD(SetConfigExtensionEnabledRequest);
NUVEX_WIRE_RECORD(RemoveConfigExtensionRequest);
NUVEX_WIRE_RECORD(PreferencesReadRequest);
NUVEX_WIRE_RECORD(PreferencesSaveRequest);
NUVEX_WIRE_RECORD(DefaultsReadRequest);
NUVEX_WIRE_RECORD(DefaultsSaveRequest);
NUVEX_WIRE_RECORD(DefaultsClearRequest);
NUVEX_WIRE_RECORD(ConfigReadResponse);
NUVEX_WIRE_RECORD(ConfigReadAllResponse);
NUVEX_WIRE_RECORD(NuvexExtensionEntry);
NUVEX_WIRE_RECORD(GetConfigExtensionsResponse);
NUVEX_WIRE_RECORD(PreferencesReadResponse);
NUVEX_WIRE_RECORD(DefaultsReadResponse);

// The JSON form with "***" for the value of a secret.
base::Json to_log_json(const ConfigUpsertRequest& request);
// The JSON form with "***" for the MCP server's environment values and
// credential-like headers.
base::Json to_log_json(const NuvexExtension& extension);
base::Json to_log_json(const AddConfigExtensionRequest& request);

}  // namespace nuvex::protocol_types
