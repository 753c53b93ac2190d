#include "acp/config.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "base/utf8.hpp"
#include "core/agents/secret_env.hpp"
#include "provider_types/thinking.hpp"

namespace nuvex::acp {

std::string mask_secret(const base::Json& value) {
  const std::string text = value.is_string() ? value.get<std::string>() : base::to_compact(value);
  const std::size_t n = base::count_code_points(text);
  const std::size_t keep = std::min<std::size_t>(n / 4, 8);
  std::string masked = text.substr(0, base::code_point_offset(text, keep));
  masked.append(n - keep, '*');
  return masked;
}

bool is_secret_setting_key(std::string_view key) {
  const auto names = agents::secret_environment_names();
  return std::ranges::binary_search(names, key);
}

std::string_view preference_config_key(protocol_types::PreferenceKey key) {
  using protocol_types::PreferenceKey;
  switch (key) {
    case PreferenceKey::AutoCompactThreshold: return "NUVEX_AUTO_COMPACT_THRESHOLD";
    case PreferenceKey::NuvexThinkingEffort: return "NUVEX_THINKING_EFFORT";
    case PreferenceKey::VoiceAutoSubmitPhrases: return "VOICE_AUTO_SUBMIT_PHRASES";
    case PreferenceKey::VoiceDictationProvider: return "VOICE_DICTATION_PROVIDER";
    case PreferenceKey::VoiceDictationPreferredMic: return "VOICE_DICTATION_PREFERRED_MIC";
  }
  return {};
}

AcpResult<base::Json> prepare_auto_compact_threshold(const base::Json& value) {
  if (!value.is_number()) return std::unexpected(invalid_params_with_data("autoCompactThreshold must be a number"));
  const double threshold = value.get<double>();
  if (!std::isfinite(threshold) || !(threshold > 0.0) || threshold > 1.0)
    return std::unexpected(invalid_params_with_data("autoCompactThreshold must be greater than 0 and at most 1"));
  return value;
}

AcpResult<base::Json> prepare_thinking_effort(const base::Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_params_with_data("nuvexThinkingEffort must be a string"));
  auto effort = provider_types::parse_thinking_effort(value.get_ref<const std::string&>());
  if (!effort)
    return std::unexpected(invalid_params_with_data("Invalid nuvexThinkingEffort: " + effort.error().message()));
  return base::Json(std::string(provider_types::to_string(*effort)));
}

AcpResult<base::Json> prepare_voice_auto_submit_phrases(const base::Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_params_with_data("voiceAutoSubmitPhrases must be a string"));
  return value;
}

}  // namespace nuvex::acp
