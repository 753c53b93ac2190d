// The dictation methods. A recording is decoded once and handed to the
// upload as it is; the hosted services are reached through the dictation
// module's own clients, the chat model through the active provider's
// endpoint. The on-device model methods answer as a build without on-device
// dictation must: nothing listed, no progress, every change refused.

#include "acp/methods/dictation.hpp"

#include <array>
#include <utility>

#include "acp/custom_methods.hpp"
#include "acp/session_table.hpp"
#include "base/base64.hpp"
#include "store/config/config.hpp"

namespace nuvex::acp {

namespace {

using protocol_types::DictationModelOption;

struct HostedModel {
  DictationProvider provider;
  std::string_view default_model;
  std::string_view config_key;
  DictationModelOption option;
};

const std::array<HostedModel, 3>& hosted_models() {
  static const std::array<HostedModel, 3> models{{
      {DictationProvider::OpenAI,
       "whisper-1",
       "OPENAI_TRANSCRIPTION_MODEL",
       {"whisper-1", "Whisper-1", "OpenAI's hosted Whisper transcription model."}},
      {DictationProvider::ElevenLabs,
       "scribe_v1",
       "ELEVENLABS_TRANSCRIPTION_MODEL",
       {"scribe_v1", "Scribe v1", "ElevenLabs' hosted speech-to-text model."}},
      {DictationProvider::Groq,
       "whisper-large-v3-turbo",
       "GROQ_TRANSCRIPTION_MODEL",
       {"whisper-large-v3-turbo", "Whisper Large V3 Turbo", "Groq's fast hosted Whisper transcription model."}},
  }};
  return models;
}

const HostedModel* hosted(DictationProvider provider) {
  for (const auto& m : hosted_models())
    if (m.provider == provider) return &m;
  return nullptr;
}

std::optional<std::string> chat_model(const config::Config& config) {
  auto model = config.get_param<std::string>("NUVEX_MODEL");
  if (!model) return std::nullopt;
  return std::move(*model);
}

constexpr std::string_view kLocalInferenceNotEnabled = "Local inference not enabled";

}  // namespace

std::optional<std::string> dictation_default_model(DictationProvider provider) {
  if (const auto* m = hosted(provider)) return std::string(m->default_model);
  return chat_model(config::Config::global());
}

std::optional<std::string_view> dictation_model_config_key(DictationProvider provider) {
  if (const auto* m = hosted(provider)) return m->config_key;
  return std::nullopt;
}

std::optional<std::string> dictation_selected_model(const config::Config& config, DictationProvider provider) {
  const auto* m = hosted(provider);
  if (!m) return chat_model(config);
  if (auto value = config.get_param<base::Json>(m->config_key); value && value->is_string())
    return value->get<std::string>();
  return std::string(m->default_model);
}

std::vector<DictationModelOption> dictation_available_models(DictationProvider provider) {
  if (const auto* m = hosted(provider)) return {m->option};
  return {};
}

AcpResult<base::Json> prepare_voice_dictation_provider(const base::Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_params_with_data("voiceDictationProvider must be a string"));
  const auto& name = value.get_ref<const std::string&>();
  for (std::string_view accepted : {"openai", "elevenlabs", "groq", "model", "__disabled__"})
    if (name == accepted) return value;
  return std::unexpected(invalid_params_with_data("voiceDictationProvider is not supported"));
}

AcpResult<base::Json> prepare_voice_dictation_preferred_mic(const base::Json& value) {
  if (!value.is_string())
    return std::unexpected(invalid_params_with_data("voiceDictationPreferredMic must be a string"));
  if (value.get_ref<const std::string&>().empty())
    return std::unexpected(invalid_params_with_data("voiceDictationPreferredMic must be non-empty"));
  return value;
}

std::optional<std::string_view> dictation_extension(std::string_view mime_type) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTypes{{
      {"audio/webm", "webm"},
      {"audio/webm;codecs=opus", "webm"},
      {"audio/mpeg", "mp3"},
      {"audio/mpga", "mp3"},
      {"audio/mp4", "mp4"},
      {"audio/m4a", "m4a"},
      {"audio/wav", "wav"},
      {"audio/x-wav", "wav"},
  }};
  for (const auto& [type, extension] : kTypes)
    if (type == mime_type) return extension;
  return std::nullopt;
}

AcpResult<protocol_types::DictationTranscribeResponse> on_dictation_transcribe(
    protocol_types::DictationTranscribeRequest request, const base::CancellationToken& token) {
  if (request.provider == "local")
    return std::unexpected(invalid_params_with_data("Local inference is not available in this build"));
  auto provider = dictation::providers::provider_from_str(request.provider);
  if (!provider) return std::unexpected(invalid_params_with_data("Unknown provider: " + request.provider));
  // Decoded where it lies: the text is not needed again, and a second
  // buffer the size of the recording would be.
  std::string audio = std::move(request.audio);
  if (!base::base64_decode_in_place(audio))
    return std::unexpected(invalid_params_with_data("Invalid base64 audio data"));
  if (audio.size() > kMaxDictationAudioBytes)
    return std::unexpected(invalid_params_with_data("Audio too large (max 50MB)"));
  const auto extension = dictation_extension(request.mime_type);
  if (!extension) return std::unexpected(invalid_params_with_data("Unsupported format: " + request.mime_type));

  if (*provider == DictationProvider::ModelNative) {
    auto text = internal_err(dictation::providers::transcribe_with_model(audio, *extension, token));
    if (!text) return std::unexpected(std::move(text).error());
    return protocol_types::DictationTranscribeResponse{std::move(*text)};
  }
  const auto model = dictation_selected_model(config::Config::global(), *provider)
                         .value_or(dictation_default_model(*provider).value_or(""));
  auto text = internal_err(dictation::providers::transcribe_with_provider(*provider, std::move(audio), *extension,
                                                                          request.mime_type, model, token));
  if (!text) return std::unexpected(std::move(text).error());
  return protocol_types::DictationTranscribeResponse{std::move(*text)};
}

AcpResult<custom_records::DictationTranscribeResponse> dispatch_dictation_transcribe(
    const MethodContext&, SessionTable&, Connection&, custom_records::DictationTranscribeRequest request,
    const acp_sdk::ClientConnection&, const base::CancellationToken& token) {
  return on_dictation_transcribe(std::move(request), token);
}

AcpResult<custom_records::DictationModelsListResponse> dispatch_dictation_models_list(
    const MethodContext&, SessionTable&, Connection&, custom_records::DictationModelsListRequest,
    const acp_sdk::ClientConnection&, const base::CancellationToken&) {
  return custom_records::DictationModelsListResponse{};
}

AcpResult<custom_records::DictationModelDownloadProgressResponse> dispatch_dictation_model_download_progress(
    const MethodContext&, SessionTable&, Connection&, custom_records::DictationModelDownloadProgressRequest,
    const acp_sdk::ClientConnection&, const base::CancellationToken&) {
  return custom_records::DictationModelDownloadProgressResponse{};
}

AcpResult<custom_records::EmptyResponse> dispatch_dictation_model_download(
    const MethodContext&, SessionTable&, Connection&, custom_records::DictationModelDownloadRequest,
    const acp_sdk::ClientConnection&, const base::CancellationToken&) {
  return std::unexpected(invalid_params_with_data(std::string(kLocalInferenceNotEnabled)));
}

AcpResult<custom_records::EmptyResponse> dispatch_dictation_model_cancel(const MethodContext&, SessionTable&,
                                                                         Connection&,
                                                                         custom_records::DictationModelCancelRequest,
                                                                         const acp_sdk::ClientConnection&,
                                                                         const base::CancellationToken&) {
  return std::unexpected(invalid_params_with_data(std::string(kLocalInferenceNotEnabled)));
}

AcpResult<custom_records::EmptyResponse> dispatch_dictation_model_delete(const MethodContext&, SessionTable&,
                                                                         Connection&,
                                                                         custom_records::DictationModelDeleteRequest,
                                                                         const acp_sdk::ClientConnection&,
                                                                         const base::CancellationToken&) {
  return std::unexpected(invalid_params_with_data(std::string(kLocalInferenceNotEnabled)));
}

}  // namespace nuvex::acp
