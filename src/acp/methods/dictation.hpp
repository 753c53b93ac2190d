#pragma once

// Dictation over ACP: which model each hosted speech-to-text service is asked
// for, the checks of the dictation preferences, and the transcription of a
// recording the client sends. This build has no on-device dictation models.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/result_ext.hpp"
#include "base/json.hpp"
#include "core/voice/dictation.hpp"
#include "protocol_types/custom_requests/dictation.hpp"

namespace nuvex::config {
class Config;
}

namespace nuvex::acp {

using dictation::providers::DictationProvider;

// The decoded recording may be at most this long.
inline constexpr std::size_t kMaxDictationAudioBytes = 52428800;

// The table's default for a hosted service; NUVEX_MODEL for the chat model.
std::optional<std::string> dictation_default_model(DictationProvider provider);
// The setting naming a hosted service's model; none for the chat model.
std::optional<std::string_view> dictation_model_config_key(DictationProvider provider);
// The model setting when it holds a string (an empty one included), else the
// default.
std::optional<std::string> dictation_selected_model(const config::Config& config, DictationProvider provider);
std::vector<protocol_types::DictationModelOption> dictation_available_models(DictationProvider provider);

// One of "openai", "elevenlabs", "groq", "model", "__disabled__", as sent.
AcpResult<base::Json> prepare_voice_dictation_provider(const base::Json& value);
// A non-empty string, as sent.
AcpResult<base::Json> prepare_voice_dictation_preferred_mic(const base::Json& value);

// The file extension of an accepted recording type (exact comparison).
std::optional<std::string_view> dictation_extension(std::string_view mime_type);

// The whole of `_nuvex/unstable/dictation/transcribe`: checks, decoding and
// the call of the provider.
AcpResult<protocol_types::DictationTranscribeResponse> on_dictation_transcribe(
    protocol_types::DictationTranscribeRequest request, const base::CancellationToken& token);

}  // namespace nuvex::acp
