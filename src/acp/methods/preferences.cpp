// The settings screens' preferences and the dictation providers' status. A
// preference is named on the wire by its preference key only, so a client
// reaches exactly these five settings; a save checks every value before it
// writes any, then writes them all in one locked write of the user's file.

#include <string>
#include <utility>
#include <vector>

#include "acp/config.hpp"
#include "acp/custom_methods.hpp"
#include "acp/methods/dictation.hpp"
#include "acp/result_ext.hpp"
#include "acp/session_table.hpp"
#include "core/voice/dictation.hpp"
#include "store/config/config.hpp"

namespace nuvex::acp {

namespace {

using protocol_types::PreferenceKey;

constexpr PreferenceKey kAllPreferences[] = {
    PreferenceKey::AutoCompactThreshold,       PreferenceKey::NuvexThinkingEffort,
    PreferenceKey::VoiceAutoSubmitPhrases,     PreferenceKey::VoiceDictationProvider,
    PreferenceKey::VoiceDictationPreferredMic,
};

AcpResult<Json> prepare_preference(PreferenceKey key, const Json& value) {
  switch (key) {
    case PreferenceKey::AutoCompactThreshold: return prepare_auto_compact_threshold(value);
    case PreferenceKey::NuvexThinkingEffort: return prepare_thinking_effort(value);
    case PreferenceKey::VoiceAutoSubmitPhrases: return prepare_voice_auto_submit_phrases(value);
    case PreferenceKey::VoiceDictationProvider: return prepare_voice_dictation_provider(value);
    case PreferenceKey::VoiceDictationPreferredMic: return prepare_voice_dictation_preferred_mic(value);
  }
  return std::unexpected(invalid_params_with_data("unknown preference"));
}

}  // namespace

AcpResult<custom_records::PreferencesReadResponse> dispatch_preferences_read(
    const MethodContext&, SessionTable&, Connection&, custom_records::PreferencesReadRequest request,
    const acp_sdk::ClientConnection&, const base::CancellationToken&) {
  const auto& config = config::Config::global();
  std::vector<PreferenceKey> keys = std::move(request.keys);
  if (keys.empty()) keys.assign(std::begin(kAllPreferences), std::end(kAllPreferences));
  custom_records::PreferencesReadResponse response;
  response.values.reserve(keys.size());
  for (const PreferenceKey key : keys) {
    auto value = config.get_param<Json>(preference_config_key(key));
    if (!value && value.error().kind() != config::ConfigError::Kind::NotFound)
      return std::unexpected(internal_error_with_data(value.error().display()));
    response.values.push_back({key, value ? std::move(*value) : Json(nullptr)});
  }
  return response;
}

AcpResult<custom_records::EmptyResponse> dispatch_preferences_save(const MethodContext&, SessionTable&, Connection&,
                                                                   custom_records::PreferencesSaveRequest request,
                                                                   const acp_sdk::ClientConnection&,
                                                                   const base::CancellationToken&) {
  std::vector<std::pair<std::string, Json>> prepared;
  prepared.reserve(request.values.size());
  for (const auto& entry : request.values) {
    auto value = prepare_preference(entry.key, entry.value);
    if (!value) return std::unexpected(std::move(value).error());
    prepared.emplace_back(std::string(preference_config_key(entry.key)), std::move(*value));
  }
  if (prepared.empty()) return custom_records::EmptyResponse{};
  auto written = internal_err(config::Config::global().set_param_values(std::move(prepared)));
  if (!written) return std::unexpected(std::move(written).error());
  return custom_records::EmptyResponse{};
}

AcpResult<custom_records::DictationConfigResponse> dispatch_dictation_config(const MethodContext&, SessionTable&,
                                                                             Connection&,
                                                                             custom_records::DictationConfigRequest,
                                                                             const acp_sdk::ClientConnection&,
                                                                             const base::CancellationToken&) {
  namespace dictation_providers = dictation::providers;
  const auto& config = config::Config::global();
  custom_records::DictationConfigResponse response;
  for (const auto& def : dictation_providers::all_providers()) {
    custom_records::DictationProviderStatusEntry entry;
    entry.configured = dictation_providers::is_configured(def.provider);
    if (def.host_key)
      if (auto host = config.get_param<Json>(*def.host_key); host && host->is_string())
        entry.host = host->get<std::string>();
    entry.description = std::string(def.description);
    entry.uses_provider_config = def.uses_provider_config;
    if (def.settings_path) entry.settings_path = std::string(*def.settings_path);
    if (!def.uses_provider_config) entry.config_key = std::string(def.config_key);
    if (auto key = dictation_model_config_key(def.provider)) entry.model_config_key = std::string(*key);
    entry.default_model = dictation_default_model(def.provider);
    entry.selected_model = dictation_selected_model(config, def.provider);
    entry.available_models = dictation_available_models(def.provider);
    response.providers.emplace(std::string(dictation_providers::to_string(def.provider)), std::move(entry));
  }
  return response;
}

}  // namespace nuvex::acp
