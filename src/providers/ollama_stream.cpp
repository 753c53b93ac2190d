// One chat request of OllamaProvider: the Chat Completions body adapted to
// the server, the POST inside the retry loop, and the reply read line by line
// with a guard against a server that stops sending mid-reply.

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include "base/deadline.hpp"
#include "base/utf8.hpp"
#include "provider_types/formats/body_lines.hpp"
#include "provider_types/formats/ollama_stream.hpp"
#include "provider_types/formats/openai_request.hpp"
#include "provider_types/request_log.hpp"
#include "providers/http_status.hpp"
#include "providers/ollama.hpp"
#include "providers/openai_compatible.hpp"
#include "providers/retried_post.hpp"

namespace nuvex::providers {

namespace {

using base::Json;
using provider_types::MessageStream;
using provider_types::MessageStreamItem;
using provider_types::ModelConfig;
using provider_types::ProviderError;
using provider_types::ProviderResult;
using provider_types::ThinkingEffort;
namespace request_log = provider_types::request_log;

using TextStream = base::Stream<base::Result<std::string>>;

constexpr std::string_view kChatPath = "v1/chat/completions";

// Carries the silence, so that a retry of the call after it is told.
base::Error stall_error(std::chrono::seconds timeout) {
  return ProviderError::stream_decode_error(
             fmt::format("Ollama stream stalled: no data received for {}s. This may indicate the model is overwhelmed "
                         "by the request payload. Try a smaller model, reduce the number of tools, or increase the "
                         "timeout via OLLAMA_STREAM_TIMEOUT, NUVEX_STREAM_TIMEOUT, or OLLAMA_TIMEOUT in your config.",
                         timeout.count()))
      .with_silence(timeout)
      .into_error();
}

// The effort text the server gets; a model that cannot think is asked for
// no effort at all rather than one it would reject.
std::optional<std::string_view> effort_text(ThinkingEffort effort, bool thinking_model) {
  if (effort == ThinkingEffort::Off) return "none";
  if (!thinking_model) return std::nullopt;
  switch (effort) {
    case ThinkingEffort::Low: return "low";
    case ThinkingEffort::Medium: return "medium";
    case ThinkingEffort::High:
    case ThinkingEffort::Max: return "high";
    case ThinkingEffort::Off: break;
  }
  return std::nullopt;
}

Json* options_object(Json& body) {
  if (!body.contains("options")) body["options"] = Json::object();
  Json& options = body["options"];
  return options.is_object() ? &options : nullptr;
}

}  // namespace

void apply_ollama_options(Json& body, const OllamaRequestOptions& options, std::optional<std::string_view> effort) {
  if (!body.is_object()) return;
  body.erase("reasoning_effort");
  if (effort) body["reasoning_effort"] = std::string(*effort);
  if (!options.stream_usage) body.erase("stream_options");

  // The server reads its limits only under "options"; a top-level one would
  // be ignored.
  std::optional<Json> output_limit;
  for (const char* key : {"max_completion_tokens", "max_tokens"}) {
    auto found = body.find(key);
    if (found == body.end()) continue;
    if (!output_limit && !found->is_null()) output_limit = std::move(*found);
    body.erase(found);
  }
  if (output_limit) {
    if (Json* target = options_object(body); target && !target->contains("num_predict"))
      (*target)["num_predict"] = std::move(*output_limit);
  }
  if (options.input_limit) {
    if (Json* target = options_object(body)) (*target)["num_ctx"] = *options.input_limit;
  }
}

TextStream with_line_timeout(TextStream lines, std::chrono::seconds timeout) {
  return TextStream([lines = std::move(lines), timeout, first = true, ended = false](
                        const base::CancellationToken& token) mutable -> std::optional<base::Result<std::string>> {
    if (ended) return std::nullopt;
    // A server may think a long time before its first word; only the
    // silences after it are stalls.
    if (first) {
      auto line = lines.next(token);
      if (!line) {
        if (!token.is_cancelled()) ended = true;
        return std::nullopt;
      }
      first = false;
      if (!*line) ended = true;
      return line;
    }
    const base::CancellationToken wait = token.child_with_deadline(base::deadline_after(timeout));
    auto line = lines.next(wait);
    if (line && *line) return line;
    if (wait.is_cancelled() && !token.is_cancelled()) {
      ended = true;
      return std::unexpected(stall_error(timeout));
    }
    if (!line) {
      if (!token.is_cancelled()) ended = true;
      return std::nullopt;
    }
    ended = true;
    return line;
  });
}

MessageStream stream_ollama(net::StreamingResponse response, request_log::Handle log,
                            std::uint64_t stream_timeout_secs) {
  const auto seconds = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
      std::min<std::uint64_t>(stream_timeout_secs, std::numeric_limits<std::chrono::seconds::rep>::max())));
  auto lines = with_line_timeout(reply_lines(std::move(response)), seconds);
  return logged(formats::ollama::response_to_streaming_message_from_lines(std::move(lines)), std::move(log));
}

ProviderResult<MessageStream> OllamaProvider::stream(const ModelConfig& model_config, std::string_view system,
                                                     const std::vector<conversation::Message>& messages,
                                                     const std::vector<mcp::Tool>& tools,
                                                     const base::CancellationToken& token) const {
  ModelConfig config = model_config;
  // The server knows whether the model takes images better than the name does.
  if (auto capabilities = model_capabilities(config.model_name, token)) config.supports_vision = capabilities->vision;

  auto built = formats::create_request(config, system, messages, tools, provider_types::ImageWireFormat::OpenAi, true);
  if (!built) return std::unexpected(ProviderError::from_error(built.error()));
  Json body = std::move(*built);

  std::optional<std::string_view> effort;
  if (auto level = config.thinking_effort()) {
    bool thinking_model = false;
    if (*level != ThinkingEffort::Off) {
      auto capabilities = model_capabilities(config.model_name, token);
      thinking_model = capabilities ? capabilities->thinking : config.is_reasoning_model();
    }
    effort = effort_text(*level, thinking_model);
  }
  apply_ollama_options(body, options_, effort);

  auto opened = request_log::start_log(config, body);
  if (!opened) return std::unexpected(opened.error().to_provider_error());
  request_log::Handle log = std::move(*opened);

  auto response = post_logged_with_retry(*this, {api_client_, kChatPath}, config, body, log, token);
  if (!response) return std::unexpected(std::move(response).error());
  return stream_ollama(std::move(*response), std::move(log), options_.stream_timeout_secs);
}

}  // namespace nuvex::providers
