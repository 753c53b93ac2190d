#include "provider_types/formats/google_stream.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "provider_types/formats/google_request.hpp"
#include "provider_types/formats/openai_tools.hpp"
#include "provider_types/formats/stream_pump.hpp"
#include "provider_types/provider_error.hpp"

namespace nuvex::formats::google {

namespace {

using conversation::Message;
using conversation::MessageContentBlock;
using conversation::ProviderUsage;
using conversation::Usage;
using provider_types::MessageStream;
using provider_types::ProviderError;
using Object = Json::object_t;

constexpr std::string_view kParseWarning = "Failed to parse streaming chunk: ";

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  for (const auto& [k, m] : value.get_ref<const Object&>())
    if (k == key) return &m;
  return nullptr;
}

const std::string* text_of(const Json* value) {
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// A non-negative whole number; one beyond the 32-bit range counts as the
// largest 32-bit count rather than wrapping into a negative one.
std::optional<std::int32_t> count(const Json* value) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    return static_cast<std::int32_t>(std::min<std::uint64_t>(u, std::numeric_limits<std::int32_t>::max()));
  }
  const auto n = value->get<std::int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<std::int32_t>(std::min<std::int64_t>(n, std::numeric_limits<std::int32_t>::max()));
}

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  const std::int64_t sum = std::int64_t{a} + std::int64_t{b};
  return static_cast<std::int32_t>(std::min<std::int64_t>(sum, std::numeric_limits<std::int32_t>::max()));
}

void warn_unparsed(std::string_view reason) { base::log::warn(fmt::format("{}{}", kParseWarning, reason)); }

class GeminiStreamDecoder : public StreamPump<GeminiStreamDecoder> {
 public:
  GeminiStreamDecoder(base::Stream<base::Result<std::string>> input, bool whole_lines, std::size_t max_pending)
      : StreamPump(BodyLines(std::move(input), whole_lines)), max_pending_(max_pending), message_id_(base::uuid_v4()) {}

 private:
  friend StreamPump;

  void on_end() { end_of_stream(); }

  void on_input(std::string_view line) {
    if (base::trim_white_space(line).empty()) return;
    std::string_view payload;
    if (line.starts_with("data: ")) {
      payload = base::trim_white_space(line.substr(6));
    } else {
      if (!pending_ || line.starts_with("event:") || line.starts_with("id:") || line.starts_with("retry:")) return;
      payload = base::trim_white_space(line);
    }
    if (payload == "[DONE]") return end_of_stream();

    if (!pending_) {
      auto parsed = base::parse_json(payload);
      if (parsed) return on_chunk(*parsed);
      if (base::is_json_input_ended(parsed.error())) {
        pending_ = std::string(payload);
        return;
      }
      return warn_unparsed(parsed.error().message());
    }

    // Every continuation parses the whole text again; the cap bounds both
    // the memory and that work for a text that never completes.
    if (pending_->size() + payload.size() > max_pending_) {
      pending_.reset();
      return warn_unparsed(fmt::format("unfinished JSON text longer than {} bytes", max_pending_));
    }
    pending_->append(payload);
    auto parsed = base::parse_json(*pending_);
    if (parsed) {
      pending_.reset();
      return on_chunk(*parsed);
    }
    if (base::is_json_input_ended(parsed.error())) return;
    pending_.reset();
    warn_unparsed(parsed.error().message());
  }

  void on_chunk(const Json& chunk) {
    if (const Json* error = member(chunk, "error")) {
      const std::string* message = text_of(member(*error, "message"));
      const std::string* status = text_of(member(*error, "status"));
      return emit_error(ProviderError::request_failed(fmt::format(
          "Google API error ({}): {}", status ? *status : "UNKNOWN", message ? *message : "Unknown error")));
    }

    Usage counts = get_usage(chunk);
    if (counts.input_tokens || counts.output_tokens) {
      const std::string* model = text_of(member(chunk, "modelVersion"));
      usage_ = ProviderUsage(model ? *model : std::string("unknown"), counts);
    }
    if (const std::string* id = text_of(member(chunk, "responseId"))) response_id_ = *id;

    const Json* candidates = member(chunk, "candidates");
    if (!candidates || !candidates->is_array() || candidates->empty()) return;
    const Json& candidate = candidates->front();
    if (const std::string* reason = text_of(member(candidate, "finishReason"))) finish_reason_ = *reason;
    const Json* content = member(candidate, "content");
    const Json* parts = content ? member(*content, "parts") : nullptr;
    if (!parts || !parts->is_array()) return;
    for (const Json& part : *parts) {
      auto block = process_response_part_impl(part, last_signature_);
      if (!block) continue;
      Message message = Message::assistant();
      message.id = message_id_;
      message.content.push_back(std::move(*block));
      emit(std::move(message), std::nullopt);
    }
  }

  void end_of_stream() {
    end();
    if (!usage_) return;
    if (finish_reason_) usage_->finish_reasons = std::vector<std::string>{std::move(*finish_reason_)};
    usage_->response_id = std::move(response_id_);
    emit(std::nullopt, std::move(usage_));
  }

  std::size_t max_pending_;

  std::string message_id_;
  std::optional<std::string> last_signature_;
  std::optional<std::string> pending_;
  std::optional<ProviderUsage> usage_;
  std::optional<std::string> finish_reason_;
  std::optional<std::string> response_id_;
};

MessageStream decode(base::Stream<base::Result<std::string>> input, bool whole_lines, std::size_t max_pending) {
  return pump_stream<GeminiStreamDecoder>(std::move(input), whole_lines, max_pending);
}

}  // namespace

MessageStream response_to_streaming_message(base::Stream<base::Result<std::string>> body) {
  return decode(std::move(body), false, kMaxPendingJson);
}

MessageStream response_to_streaming_message(base::Stream<base::Result<std::string>> body, std::size_t max_pending) {
  return decode(std::move(body), false, max_pending);
}

MessageStream response_to_streaming_message_from_lines(base::Stream<base::Result<std::string>> lines) {
  return decode(std::move(lines), true, kMaxPendingJson);
}

Json metadata_with_signature(std::string_view signature) {
  Json metadata = Json::object();
  metadata[kThoughtSignatureKey] = signature;
  return metadata;
}

std::optional<MessageContentBlock> process_response_part_impl(const Json& part,
                                                              std::optional<std::string>& last_signature) {
  const std::string* own_signature = text_of(member(part, "thoughtSignature"));
  if (own_signature) last_signature = *own_signature;

  if (const Json* text = member(part, "text")) {
    if (!text->is_string()) {
      base::log::warn(
          fmt::format("Google response part has 'text' field but it's not a string: {}", base::to_compact(*text)));
      return std::nullopt;
    }
    const auto& value = text->get_ref<const std::string&>();
    if (value.empty()) return std::nullopt;
    const Json* thought = member(part, "thought");
    if (thought && thought->is_boolean() && thought->get<bool>())
      return MessageContentBlock::thinking(value, own_signature ? *own_signature : std::string());
    return MessageContentBlock::text(value);
  }

  const Json* call = member(part, "functionCall");
  if (!call) return std::nullopt;
  const std::string* id_text = text_of(member(*call, "id"));
  std::string id = id_text ? *id_text : base::uuid_v4();
  const std::string* name_text = text_of(member(*call, "name"));
  std::string name = name_text ? *name_text : std::string();

  if (!is_valid_function_name(name)) {
    return MessageContentBlock(conversation::ToolRequest{
        std::move(id), std::unexpected(invalid_function_name_error(name)), std::nullopt, std::nullopt});
  }

  mcp::CallToolRequestParams params;
  params.name = std::move(name);
  if (const Json* args = member(*call, "args")) params.arguments = args->is_object() ? *args : Json::object();
  std::optional<Json> metadata;
  if (own_signature) metadata = metadata_with_signature(*own_signature);
  else if (last_signature) metadata = metadata_with_signature(*last_signature);
  return MessageContentBlock(
      conversation::ToolRequest{std::move(id), std::move(params), std::move(metadata), std::nullopt});
}

Usage get_usage(const Json& chunk) {
  const Json* metadata = member(chunk, "usageMetadata");
  if (!metadata) {
    if (base::log::enabled(base::log::Level::Debug))
      base::log::debug(fmt::format("Failed to get usage data: {}",
                                   ProviderError::usage_error("No usage data found in response").display()));
    return Usage{};
  }
  Usage usage;
  usage.input_tokens = count(member(*metadata, "promptTokenCount"));
  const auto candidates = count(member(*metadata, "candidatesTokenCount"));
  const auto thoughts = count(member(*metadata, "thoughtsTokenCount"));
  if (candidates || thoughts) usage.output_tokens = saturating_add(candidates.value_or(0), thoughts.value_or(0));
  if (auto total = count(member(*metadata, "totalTokenCount"))) usage.total_tokens = total;
  else if (usage.input_tokens && usage.output_tokens)
    usage.total_tokens = saturating_add(*usage.input_tokens, *usage.output_tokens);
  else usage.total_tokens = usage.input_tokens ? usage.input_tokens : usage.output_tokens;
  usage.cache_read_input_tokens = count(member(*metadata, "cachedContentTokenCount"));
  return usage;
}

}  // namespace nuvex::formats::google
