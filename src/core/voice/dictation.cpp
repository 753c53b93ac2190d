#include "core/voice/dictation.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/task_pool.hpp"
#include "base/utf8.hpp"
#include "net/http_status.hpp"
#include "net/multipart.hpp"
#include "providers/declarative/custom_providers.hpp"
#include "providers/declarative/declarative_registration.hpp"
#include "providers/openai.hpp"
#include "store/config/config.hpp"
#include "store/config/providers_section.hpp"
#include "store/config/tls.hpp"

namespace nuvex::dictation::providers {

namespace {

using nuvex::providers::ApiClient;
using nuvex::providers::AuthMethod;
namespace declarative = nuvex::providers::declarative;

constexpr std::chrono::seconds kHostedTimeout{30};
constexpr std::chrono::seconds kModelTimeout{60};

constexpr std::string_view kOpenAiRoot = "https://api.openai.com";
constexpr std::string_view kOpenRouterRoot = "https://openrouter.ai/api/v1";
constexpr std::string_view kOllamaRoot = "http://localhost:11434";
constexpr std::string_view kGoogleRoot = "https://generativelanguage.googleapis.com/v1beta/openai";
constexpr std::string_view kGroqChatRoot = "https://api.groq.com/openai";

constexpr std::string_view kInstruction =
    "Transcribe the following audio exactly as spoken. Output only the transcription text, with no commentary, "
    "labels, formatting, or explanation.";

constexpr std::array<DictationProviderDef, 4> kProviders{{
    {"OPENAI_HOST", "Settings > Models", "OPENAI_API_KEY", kOpenAiRoot, "v1/audio/transcriptions",
     "Uses OpenAI Whisper API for high-quality transcription.", DictationProvider::OpenAI, true},
    {std::nullopt, std::nullopt, "GROQ_API_KEY", "https://api.groq.com/openai/v1", "audio/transcriptions",
     "Uses Groq's ultra-fast Whisper implementation with LPU acceleration.", DictationProvider::Groq, false},
    {std::nullopt, std::nullopt, "ELEVENLABS_API_KEY", "https://api.elevenlabs.io", "v1/speech-to-text",
     "Uses ElevenLabs speech-to-text API for advanced voice processing.", DictationProvider::ElevenLabs, false},
    {std::nullopt, "Settings > Models", "", "", "",
     "Uses your active chat model for transcription. Supports models with native audio input (e.g. Gemini, "
     "GPT-4o-audio, Gemma4). No separate API key needed.",
     DictationProvider::ModelNative, true},
}};

constexpr std::array<std::string_view, 4> kNames{"openai", "elevenlabs", "groq", "model"};

std::optional<std::string> setting(const config::Config& config, std::string_view key) {
  auto v = config.get_param<std::string>(key);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::optional<std::string> secret(const config::Config& config, std::string_view key) {
  auto v = config.get_secret<std::string>(key);
  if (!v) return std::nullopt;
  return std::move(*v);
}

struct HostedEndpoint {
  std::string base_url;
  std::string endpoint;
  std::vector<std::pair<std::string, std::string>> query;
};

base::Result<HostedEndpoint> hosted_endpoint(const config::Config& config, const DictationProviderDef& def) {
  switch (def.provider) {
    case DictationProvider::OpenAI: {
      if (auto host = base::env_utf8("OPENAI_HOST"))
        return HostedEndpoint{std::move(*host), std::string(def.endpoint), {}};
      if (auto base_url = setting(config, "OPENAI_BASE_URL"); base_url && !base::trim_white_space(*base_url).empty()) {
        auto parsed = NUVEX_TRY(nuvex::providers::parse_openai_base_url(base::trim_white_space(*base_url)));
        return HostedEndpoint{std::move(parsed.base), parsed.v1 ? "v1/audio/transcriptions" : "audio/transcriptions",
                              std::move(parsed.query)};
      }
      return HostedEndpoint{
          setting(config, "OPENAI_HOST").value_or(std::string(def.default_url)), std::string(def.endpoint), {}};
    }
    // Their hosts can be pointed elsewhere (a proxy, a local stand-in) the
    // same way the chat providers' can.
    case DictationProvider::Groq:
      return HostedEndpoint{
          setting(config, "GROQ_HOST").value_or(std::string(def.default_url)), std::string(def.endpoint), {}};
    case DictationProvider::ElevenLabs:
      return HostedEndpoint{
          setting(config, "ELEVENLABS_HOST").value_or(std::string(def.default_url)), std::string(def.endpoint), {}};
    case DictationProvider::ModelNative: break;
  }
  return base::fail("ModelNative does not use the dictation API client");
}

std::string status_text(int status) {
  const auto reason = net::reason_phrase(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// The v1 flag of a parsed base URL chooses between the two spellings of a
// path below it.
std::string endpoint_below(bool v1, std::string_view path) {
  return v1 ? fmt::format("v1/{}", path) : std::string(path);
}

base::Result<ModelNativeResolved> resolve_declarative(const config::Config& config, std::string_view name,
                                                      const declarative::DeclarativeProviderConfig& def) {
  if (def.engine == declarative::ProviderEngine::Anthropic)
    return base::fail(
        fmt::format("Provider '{}' uses the Anthropic engine which does not support the input_audio "
                    "content type for model-native dictation",
                    name));
  ModelNativeResolved out;
  out.base_url = def.base_url;
  if (def.env_vars) out.base_url = NUVEX_TRY(declarative::expand_env_vars(def.base_url, *def.env_vars));
  if (!def.api_key_env.empty()) {
    auto key = secret(config, def.api_key_env);
    if (!key && def.requires_auth)
      return base::fail(
          fmt::format("API key '{}' required for model-native dictation but not configured", def.api_key_env));
    out.api_key = key.value_or("");
  }
  out.headers = def.headers;
  return out;
}

// Keeps a reference to the recording and, when it goes, lets the recording
// go on the task pool: giving tens of megabytes back to the system takes
// milliseconds that the answer need not wait for.
class ReleasedAside {
 public:
  explicit ReleasedAside(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}
  ReleasedAside(const ReleasedAside&) = delete;
  ReleasedAside& operator=(const ReleasedAside&) = delete;
  ~ReleasedAside() {
    if (data_) base::spawn([data = std::move(data_)] {}).detach();
  }

 private:
  std::shared_ptr<const std::string> data_;
};

}  // namespace

std::string_view to_string(DictationProvider provider) {
  switch (provider) {
    case DictationProvider::OpenAI: return "openai";
    case DictationProvider::ElevenLabs: return "elevenlabs";
    case DictationProvider::Groq: return "groq";
    case DictationProvider::ModelNative: return "model";
  }
  return "model";
}

std::string_view debug_name(DictationProvider provider) {
  switch (provider) {
    case DictationProvider::OpenAI: return "OpenAI";
    case DictationProvider::ElevenLabs: return "ElevenLabs";
    case DictationProvider::Groq: return "Groq";
    case DictationProvider::ModelNative: return "ModelNative";
  }
  return "ModelNative";
}

base::Result<DictationProvider> provider_from_str(std::string_view name) {
  for (const auto& def : kProviders)
    if (to_string(def.provider) == name) return def.provider;
  return std::unexpected(base::unknown_variant(name, kNames));
}

base::Json to_json(const DictationProvider& provider) { return base::Json(to_string(provider)); }

base::Result<DictationProvider> from_json(base::Json& value, base::Tag<DictationProvider>) {
  if (!value.is_string()) return std::unexpected(base::invalid_type(value, "a dictation provider name"));
  return provider_from_str(value.get_ref<const std::string&>());
}

std::span<const DictationProviderDef> all_providers() { return kProviders; }

const DictationProviderDef& definition(DictationProvider provider) {
  for (const auto& def : kProviders)
    if (def.provider == provider) return def;
  return kProviders.back();
}

bool is_configured(DictationProvider provider) {
  const auto& config = config::Config::global();
  if (provider != DictationProvider::ModelNative)
    return config.get_secret<std::string>(definition(provider).config_key).has_value();
  const auto active = config::providers::get_active_provider(config);
  return active && resolve_model_native_config(config, *active).has_value();
}

base::Result<std::pair<ApiClient, std::string>> build_api_client(DictationProvider provider) {
  const auto& config = config::Config::global();
  const auto& def = definition(provider);
  if (provider == DictationProvider::ModelNative)
    return base::fail("ModelNative does not use the dictation API client");
  auto key = config.get_secret<std::string>(def.config_key);
  if (!key) {
    base::log::error(fmt::format("{} not configured: {}", def.config_key, key.error().display()));
    return base::fail(fmt::format("{} not configured", def.config_key));
  }
  auto endpoint = NUVEX_TRY(hosted_endpoint(config, def));
  AuthMethod auth = provider == DictationProvider::ElevenLabs
                        ? AuthMethod{AuthMethod::ApiKey{"xi-api-key", std::move(*key)}}
                        : AuthMethod{AuthMethod::BearerToken{std::move(*key)}};
  auto tls = config::tls::provider_tls_config_from_config(config);
  if (!tls) return std::unexpected(std::move(tls).error());
  auto client =
      ApiClient::with_timeout_and_tls(std::move(endpoint.base_url), std::move(auth), kHostedTimeout, std::move(*tls));
  if (!client) {
    base::log::error(fmt::format("Failed to create API client: {}", client.error().message()));
    return std::unexpected(std::move(client).error());
  }
  if (!endpoint.query.empty()) *client = std::move(*client).with_query(std::move(endpoint.query));
  return std::pair{std::move(*client), std::move(endpoint.endpoint)};
}

base::Result<ModelNativeResolved> resolve_model_native_config(const config::Config& config,
                                                              std::string_view provider_name) {
  if (auto loaded = declarative::load_provider(provider_name))
    return resolve_declarative(config, provider_name, loaded->config);

  const std::string name(provider_name);
  if (name == "openrouter") {
    std::string host = setting(config, "OPENROUTER_HOST").value_or(std::string(kOpenRouterRoot));
    std::string base_url;
    if (host.find("/api") != std::string::npos) {
      base_url = host.ends_with("/api") ? host + "/v1" : host;
    } else {
      while (host.ends_with('/')) host.pop_back();
      base_url = host + "/api/v1";
    }
    return ModelNativeResolved{secret(config, "OPENROUTER_API_KEY").value_or(""), std::move(base_url), std::nullopt};
  }
  if (name == "openai") {
    std::string base_url;
    if (auto host = base::env_utf8("OPENAI_HOST")) {
      base_url = std::move(*host);
    } else if (auto configured = setting(config, "OPENAI_BASE_URL")) {
      const auto trimmed = base::trim_white_space(*configured);
      base_url = trimmed.empty() ? std::string(kOpenAiRoot) : std::string(trimmed);
    } else {
      base_url = setting(config, "OPENAI_HOST").value_or(std::string(kOpenAiRoot));
    }
    std::map<std::string, std::string> headers;
    if (auto custom = secret(config, "OPENAI_CUSTOM_HEADERS"))
      for (auto& [k, v] : nuvex::providers::parse_custom_headers(std::move(*custom))) headers[k] = v;
    if (auto org = setting(config, "OPENAI_ORGANIZATION")) headers["OpenAI-Organization"] = std::move(*org);
    if (auto project = setting(config, "OPENAI_PROJECT")) headers["OpenAI-Project"] = std::move(*project);
    return ModelNativeResolved{secret(config, "OPENAI_API_KEY").value_or(""), std::move(base_url),
                               headers.empty() ? std::nullopt : std::optional(std::move(headers))};
  }
  if (name == "ollama")
    return ModelNativeResolved{"", setting(config, "OLLAMA_HOST").value_or(std::string(kOllamaRoot)), std::nullopt};
  if (name == "google") {
    auto host = setting(config, "GOOGLE_HOST");
    auto key = secret(config, "GOOGLE_API_KEY");
    if (!host && !key)
      return base::fail("GOOGLE_API_KEY required for model-native dictation with the hosted Gemini endpoint");
    return ModelNativeResolved{key.value_or(""), host.value_or(std::string(kGoogleRoot)), std::nullopt};
  }
  if (name == "groq")
    return ModelNativeResolved{secret(config, "GROQ_API_KEY").value_or(""),
                               setting(config, "GROQ_HOST").value_or(std::string(kGroqChatRoot)), std::nullopt};
  return base::fail(
      fmt::format("Provider '{}' is not supported for model-native dictation. Use a provider with an "
                  "OpenAI-compatible chat completions endpoint.",
                  name));
}

base::Result<std::string> transcribe_with_model(std::string_view audio, std::string_view format,
                                                const base::CancellationToken& token) {
  const auto& config = config::Config::global();
  auto provider = config::providers::get_active_provider(config);
  if (!provider) return base::fail("No active provider configured");
  auto model = config::providers::get_active_model(config);
  if (!model) return base::fail("No active model configured");
  auto resolved = NUVEX_TRY(resolve_model_native_config(config, *provider));

  base::Json body = base::Json::object();
  body["model"] = *model;
  base::Json text_part = base::Json::object();
  text_part["type"] = "text";
  text_part["text"] = kInstruction;
  base::Json input_audio = base::Json::object();
  input_audio["data"] = base::base64_encode(audio);
  input_audio["format"] = format;
  base::Json audio_part = base::Json::object();
  audio_part["type"] = "input_audio";
  audio_part["input_audio"] = std::move(input_audio);
  base::Json message = base::Json::object();
  message["role"] = "user";
  message["content"] = base::Json::array({std::move(text_part), std::move(audio_part)});
  body["messages"] = base::Json::array({std::move(message)});

  auto tls = config::tls::provider_tls_config_from_config(config);
  if (!tls) return std::unexpected(std::move(tls).error());
  AuthMethod auth;
  if (!resolved.api_key.empty()) auth.value = AuthMethod::BearerToken{std::move(resolved.api_key)};
  auto parsed = NUVEX_TRY(nuvex::providers::parse_openai_base_url(resolved.base_url));
  const std::string endpoint = endpoint_below(parsed.v1, "chat/completions");
  auto client = NUVEX_TRY(
      ApiClient::with_timeout_and_tls(std::move(parsed.base), std::move(auth), kModelTimeout, std::move(*tls)));
  if (!parsed.query.empty()) client = std::move(client).with_query(std::move(parsed.query));
  if (resolved.headers)
    for (const auto& [name, value] : *resolved.headers) client = NUVEX_TRY(std::move(client).with_header(name, value));

  auto response = client.request(endpoint).response_post(body, token);
  if (!response) {
    base::log::error(fmt::format("Model-native transcription request failed: {}", response.error().message()));
    return base::fail(fmt::format("Transcription request failed: {}", response.error().message()));
  }
  const int status = response->status;
  if (status == 401) return base::fail("Invalid API key");
  auto bytes = NUVEX_TRY(read_transcription_response(std::move(*response), token));
  if (status < 200 || status > 299)
    return base::fail(
        fmt::format("Chat completions error ({}): {}", status_text(status), transcription_error_preview(bytes)));
  auto parsed_reply = base::parse_json(bytes);
  if (!parsed_reply) {
    base::log::error(fmt::format("Failed to parse chat completions response: {}", parsed_reply.error().message()));
    return std::unexpected(std::move(parsed_reply).error());
  }
  const base::Json& reply = *parsed_reply;
  const base::Json* content = nullptr;
  if (auto choices = reply.is_object() ? reply.find("choices") : reply.end();
      choices != reply.end() && choices->is_array() && !choices->empty()) {
    const auto& first = (*choices)[0];
    if (auto msg = first.find("message"); first.is_object() && msg != first.end() && msg->is_object())
      if (auto c = msg->find("content"); c != msg->end()) content = &*c;
  }
  if (!content || !content->is_string()) return base::fail("No content in chat completions response");
  return content->get<std::string>();
}

base::Result<std::string> transcribe_with_provider(DictationProvider provider, std::string audio,
                                                   std::string_view extension, std::string_view mime_type,
                                                   std::string_view model, const base::CancellationToken& token) {
  auto [client, endpoint] = NUVEX_TRY(build_api_client(provider));
  auto form = std::make_shared<net::MultipartForm>();
  if (auto added = form->file("file", std::move(audio), fmt::format("audio.{}", extension), mime_type); !added) {
    base::log::error(fmt::format("Failed to create multipart: {}", added.error().message()));
    return std::unexpected(std::move(added).error());
  }
  const ReleasedAside recording(form->parts().front().data);
  form->text(provider == DictationProvider::ElevenLabs ? "model_id" : "model", std::string(model));
  auto response = client.request(endpoint).multipart_post(std::move(form), token);
  if (!response) {
    base::log::error(fmt::format("Request failed: {}", response.error().message()));
    return std::unexpected(std::move(response).error());
  }
  return parse_transcription_response(std::move(*response), token);
}

base::Result<std::string> parse_transcription_response(net::StreamingResponse response,
                                                       const base::CancellationToken& token) {
  const int status = response.status;
  if (status == 401) return base::fail("Invalid API key");
  if (status == 429) return base::fail("Rate limit exceeded");
  auto bytes = NUVEX_TRY(read_transcription_response(std::move(response), token));
  if (status < 200 || status > 299) {
    const std::string text = base::to_valid_utf8(bytes);
    if (text.find("Invalid API key") != std::string::npos) return base::fail("Invalid API key");
    if (text.find("quota") != std::string::npos) return base::fail("Rate limit exceeded");
    // The service could not make anything of a recording that short.
    if (text.find("too short") != std::string::npos) return std::string();
    return base::fail(fmt::format("API error: {}", transcription_error_preview(bytes)));
  }
  auto reply = base::parse_json(bytes);
  if (!reply) {
    base::log::error(fmt::format("Failed to parse response: {}", reply.error().message()));
    return std::unexpected(std::move(reply).error());
  }
  auto text = reply->is_object() ? reply->find("text") : reply->end();
  if (text == reply->end() || !text->is_string()) return base::fail("Missing 'text' field in response");
  return text->get<std::string>();
}

base::Result<std::string> read_transcription_response(net::StreamingResponse response,
                                                      const base::CancellationToken& token) {
  std::string body;
  while (auto chunk = response.body.next(token)) {
    if (!*chunk) return std::unexpected(std::move(*chunk).error());
    if (body.size() + (*chunk)->size() > kTranscriptionResponseLimit)
      return base::fail(fmt::format("Transcription response exceeds the {} byte limit", kTranscriptionResponseLimit));
    body += **chunk;
  }
  if (token.is_cancelled()) return base::fail("request cancelled");
  return body;
}

std::string transcription_error_preview(std::string_view body) {
  std::string preview = base::to_valid_utf8(body.substr(0, kErrorPreviewLimit));
  if (body.size() > kErrorPreviewLimit) preview += "... [truncated]";
  return preview;
}

}  // namespace nuvex::dictation::providers
