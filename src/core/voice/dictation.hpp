#pragma once

// Dictation: a short recording of the user's speech turned into text, either
// by a hosted speech-to-text service (multipart upload to its transcription
// endpoint) or by the active chat model, asked through an OpenAI-style
// chat-completions request with an `input_audio` part. Nothing is kept
// between calls: every call reads the settings and secrets afresh and builds
// its own HTTP client.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "net/http_client.hpp"
#include "providers/api_client.hpp"

namespace nuvex::config {
class Config;
}

namespace nuvex::dictation::providers {

enum class DictationProvider : std::uint8_t { OpenAI, ElevenLabs, Groq, ModelNative };

// "openai", "elevenlabs", "groq", "model".
std::string_view to_string(DictationProvider provider);
// The variant's name: "OpenAI", "ElevenLabs", "Groq", "ModelNative".
std::string_view debug_name(DictationProvider provider);
// The JSON name; anything else fails with the "unknown variant" text that
// lists the four names.
base::Result<DictationProvider> provider_from_str(std::string_view name);
base::Json to_json(const DictationProvider& provider);
base::Result<DictationProvider> from_json(base::Json& value, base::Tag<DictationProvider>);

struct DictationProviderDef {
  std::optional<std::string_view> host_key;
  std::optional<std::string_view> settings_path;
  std::string_view config_key;   // the secret with the API key; empty for ModelNative
  std::string_view default_url;  // empty for ModelNative
  std::string_view endpoint;     // below the base URL; empty for ModelNative
  std::string_view description;
  DictationProvider provider;
  bool uses_provider_config;
};

// OpenAI, Groq, ElevenLabs, ModelNative: the order a client lists them in.
std::span<const DictationProviderDef> all_providers();
const DictationProviderDef& definition(DictationProvider provider);

// The endpoint of the active chat provider for model-native dictation.
struct ModelNativeResolved {
  std::string api_key;  // empty: no key
  std::string base_url;
  std::optional<std::map<std::string, std::string>> headers;
};

inline constexpr std::size_t kTranscriptionResponseLimit = 1048576;
inline constexpr std::size_t kErrorPreviewLimit = 8192;

// Hosted services: their key secret reads. ModelNative: an active provider
// whose endpoint resolves.
bool is_configured(DictationProvider provider);

// The client of a hosted service (30 s time-out) and its transcription path.
base::Result<std::pair<nuvex::providers::ApiClient, std::string>> build_api_client(DictationProvider provider);

base::Result<ModelNativeResolved> resolve_model_native_config(const config::Config& config,
                                                              std::string_view provider_name);

// `format` is the recording's kind: "wav", "mp3", "mp4", "m4a" or "webm".
base::Result<std::string> transcribe_with_model(std::string_view audio, std::string_view format,
                                                const base::CancellationToken& token = {});

// Uploads the recording as the form's "file" part ("audio." + extension,
// `mime_type`) with the model in "model", or "model_id" for ElevenLabs. The
// recording is moved into the form, not copied.
base::Result<std::string> transcribe_with_provider(DictationProvider provider, std::string audio,
                                                   std::string_view extension, std::string_view mime_type,
                                                   std::string_view model, const base::CancellationToken& token = {});

base::Result<std::string> parse_transcription_response(net::StreamingResponse response,
                                                       const base::CancellationToken& token = {});

// The body, refused once it would grow past 1 MiB.
base::Result<std::string> read_transcription_response(net::StreamingResponse response,
                                                      const base::CancellationToken& token = {});

// At most the first 8192 bytes as UTF-8 (invalid sequences replaced), with
// "... [truncated]" after a longer body.
std::string transcription_error_preview(std::string_view body);

}  // namespace nuvex::dictation::providers
