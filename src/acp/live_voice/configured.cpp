#include "acp/live_voice/configured.hpp"

#include <algorithm>
#include <utility>

#include "acp/live_voice/transcript.hpp"
#include "base/ascii.hpp"
#include "providers/live/openai_live_voice_provider.hpp"
#include "store/config/config.hpp"

namespace nuvex::acp::live_voice {

namespace {

using providers::live::LiveVoiceInputMessage;

constexpr std::string_view kDisabled = "Live voice is disabled";
constexpr std::string_view kNotConfigured = "Live voice provider is not configured";

}  // namespace

bool live_voice_switch_on(const base::Json& value, const std::optional<std::string>& as_written) {
  // A text is judged as written: " true" or "1.0" would otherwise read as
  // the JSON values true and 1.
  if (as_written) return *as_written == "1" || (as_written->size() == 4 && base::ascii_lower(*as_written) == "true");
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() == 1;
  return false;
}

LiveVoiceProviderResult configured_live_voice() {
  const auto& config = config::Config::global();
  auto value = config.get_param<base::Json>(kLiveVoiceEnabledSetting);
  if (!value) return std::unexpected(std::string(kDisabled));
  std::optional<std::string> as_written;
  if (auto text = config.get_param<std::string>(kLiveVoiceEnabledSetting)) as_written = std::move(*text);
  if (!live_voice_switch_on(*value, as_written)) return std::unexpected(std::string(kDisabled));

  auto key = config.get_secret<std::string>("OPENAI_API_KEY");
  if (!key) return std::unexpected(std::string(kNotConfigured));
  std::string voice(kDefaultLiveVoice);
  if (auto configured = config.get_param<std::string>(kLiveVoiceVoiceSetting)) voice = std::move(*configured);
  auto endpoints = providers::live::configured_openai_live_endpoints();
  if (!endpoints) return std::unexpected(std::string(kNotConfigured));
  auto provider = providers::live::OpenAiLiveVoiceProvider::create(
      std::move(*key), std::move(voice), std::string(kLiveVoiceInstructions),
      std::string(kLiveVoiceDeliveryFailureInstructions), std::move(*endpoints));
  if (!provider) return std::unexpected(std::string(kNotConfigured));
  return std::shared_ptr<providers::live::LiveVoiceProvider>(std::move(*provider));
}

std::vector<LiveVoiceInputMessage> live_voice_input_messages(const conversation::Conversation& conversation) {
  std::vector<LiveVoiceInputMessage> out;
  for (const auto& message : conversation.messages()) {
    if (!message.metadata.user_visible) continue;
    std::string text;
    for (const auto& block : message.user_visible_content().content)
      if (const auto* t = block.as<mcp::TextContent>()) text += t->text;
    if (text.find_first_not_of(" \t\n\v\f\r") == std::string::npos) continue;
    out.push_back({std::move(text), message.role});
  }
  return out;
}

std::vector<LiveVoiceInputMessage> bound_live_voice_input(std::vector<LiveVoiceInputMessage> messages) {
  std::vector<LiveVoiceInputMessage> kept;
  std::size_t tokens = 0;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (kept.size() >= kLiveVoiceInputMessageLimit) break;
    const std::size_t count = live_voice_token_count(it->text);
    if (tokens + count > kLiveVoiceInputTokenLimit) break;
    tokens += count;
    kept.push_back(std::move(*it));
  }
  std::ranges::reverse(kept);
  return kept;
}

}  // namespace nuvex::acp::live_voice
