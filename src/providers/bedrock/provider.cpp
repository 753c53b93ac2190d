#include "providers/bedrock/provider.hpp"

#include <fmt/format.h>

#include <limits>

#include "aws/sigv4.hpp"
#include "base/record_codec.hpp"
#include "provider_types/context_limit.hpp"
#include "provider_types/formats/bedrock.hpp"
#include "provider_types/formats/bedrock_stream.hpp"
#include "provider_types/formats/openai_responses_request.hpp"
#include "provider_types/retry.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "providers/aws_settings.hpp"
#include "providers/bedrock/model_table.hpp"
#include "providers/http_status.hpp"
#include "providers/openai_compatible.hpp"
#include "providers/replies/reply_records.hpp"

namespace nuvex::providers::bedrock {

namespace {

using provider_types::MessageStream;
using provider_types::ModelConfig;
using provider_types::ProviderError;
using provider_types::ProviderResult;
namespace request_log = provider_types::request_log;
namespace fmt_bedrock = formats::bedrock;
namespace codec = base::codec;

// A Converse reply: the message in "output", the token counts in "usage".
struct ConverseOutput {
  Loose<base::Json> message;
};
struct ConverseReply {
  Loose<ConverseOutput> output;
  Loose<base::Json> usage;
};
constexpr auto kConverseOutput =
    codec::record<ConverseOutput>("ConverseOutput", codec::defaulted("message", &ConverseOutput::message)).objects_only();
constexpr auto kConverseReply = codec::record<ConverseReply>("ConverseReply",
                                                             codec::defaulted("output", &ConverseReply::output),
                                                             codec::defaulted("usage", &ConverseReply::usage))
                                    .objects_only();
base::Result<ConverseOutput> from_json(base::Json& v, base::Tag<ConverseOutput>) {
  return codec::read(kConverseOutput, v);
}

constexpr std::string_view kContextPhrases[] = {"Input is too long for requested model.", "prompt is too long"};

bool names_context_length(std::string_view message) {
  for (auto phrase : kContextPhrases)
    if (message.find(phrase) != std::string_view::npos) return true;
  return false;
}

std::optional<std::string> string_member(const base::Json& json, std::string_view key) {
  if (!json.is_object()) return std::nullopt;
  auto it = json.find(key);
  if (it == json.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The error type of an AWS JSON reply: the x-amzn-ErrorType header, else the
// body's "__type" or "code", without the namespace or the documentation link.
std::string error_type(const std::optional<std::string>& header, const std::optional<base::Json>& body) {
  std::string type;
  if (header) type = *header;
  else if (body) type = string_member(*body, "__type").value_or(string_member(*body, "code").value_or(""));
  if (const auto colon = type.find(':'); colon != std::string::npos) type.erase(colon);
  if (const auto hash = type.rfind('#'); hash != std::string::npos) type.erase(0, hash + 1);
  return type;
}

base::Json log_request_record(std::string_view system, const std::vector<conversation::Message>& messages,
                              const std::vector<mcp::Tool>& tools) {
  base::Json list = base::Json::array();
  for (const auto& m : messages) list.push_back(conversation::to_json(m));
  base::Json tool_list = base::Json::array();
  for (const auto& t : tools) tool_list.push_back(mcp::to_json(t));
  return base::Json{{"system", system}, {"messages", std::move(list)}, {"tools", std::move(tool_list)}};
}

std::optional<std::string> session_id_now() {
  auto id = session_context::current_session_id();
  if (id && id->empty()) return std::nullopt;
  return id;
}

}  // namespace

bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

std::string exception_text(std::string_view type, std::string_view message) {
  std::string name(type);
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
  if (name.empty()) name = "UnknownError";
  return message.empty() ? name : fmt::format("{}: {}", name, message);
}

ProviderError converse_error(std::string_view type, std::string_view message, bool streaming) {
  const std::string debug = exception_text(type, message);
  if (type == "AccessDeniedException") return ProviderError::authentication("Failed to call Bedrock: " + debug);
  if (type == "ThrottlingException") return ProviderError::rate_limit_exceeded("Bedrock throttling error: " + debug);
  if (type == "ValidationException") {
    if (names_context_length(message)) return ProviderError::context_length_exceeded("Failed to call Bedrock: " + debug);
    if (streaming) return ProviderError::server_error("Failed to call Bedrock: " + debug);
    return ProviderError::execution_error("Bedrock validation error: " +
                                          (message.empty() ? std::string("unknown validation error") : std::string(message)));
  }
  if (type == "ModelErrorException") return ProviderError::execution_error("Failed to call Bedrock: " + debug);
  return ProviderError::server_error("Failed to call Bedrock: " + debug);
}

BedrockProvider::BedrockProvider(BedrockSetup setup) : setup_(std::move(setup)) {}

ProviderResult<std::vector<std::string>> BedrockProvider::fetch_supported_models(const base::CancellationToken&) const {
  std::vector<std::string> names;
  for (const auto& row : model_table()) names.emplace_back(row.name);
  return names;
}

std::size_t BedrockProvider::get_context_limit(std::string_view model_name, std::optional<std::size_t> explicit_limit,
                                               const base::CancellationToken&) const {
  std::vector<std::pair<std::string, std::size_t>> limits;
  for (const auto& row : model_table())
    if (row.context_limit) limits.emplace_back(std::string(row.name), *row.context_limit);
  return provider_types::ContextLimitResolver("aws_bedrock")
      .with_configured_limits(std::move(limits))
      .resolve_local(model_name, explicit_limit);
}

ProviderResult<RequestParts> BedrockProvider::build_request_parts(const ModelConfig& model_config,
                                                                  std::string_view system,
                                                                  const std::vector<conversation::Message>& messages,
                                                                  const std::vector<mcp::Tool>& tools) const {
  const bool caching = setting_is_true(setup_.settings, "BEDROCK_ENABLE_CACHING") &&
                       model_config.model_name.find("anthropic.claude") != std::string::npos &&
                       !model_config.prompt_cache_disabled();
  const base::Json cache_point{{"cachePoint", {{"type", "default"}}}};
  RequestParts parts;
  parts.system.push_back(base::Json{{"text", system}});
  if (caching) parts.system.push_back(cache_point);
  for (const auto& message : messages) {
    if (!message.metadata.agent_visible) continue;
    auto converted = fmt_bedrock::to_bedrock_message_with_caching(message, false, model_config.model_name);
    if (!converted) return std::unexpected(ProviderError::from_error(converted.error()));
    if ((*converted)["content"].empty()) continue;
    if (!parts.messages.empty() && parts.messages.back()["role"] == (*converted)["role"]) {
      for (auto& block : (*converted)["content"]) parts.messages.back()["content"].push_back(std::move(block));
    } else {
      parts.messages.push_back(std::move(*converted));
    }
  }
  if (caching && !parts.messages.empty()) parts.messages.back()["content"].push_back(cache_point);
  if (!tools.empty()) {
    auto config = fmt_bedrock::to_bedrock_tool_config(tools);
    if (!config) return std::unexpected(ProviderError::from_error(config.error()));
    parts.tool_config = std::move(*config);
  }
  parts.additional_model_request_fields = fmt_bedrock::bedrock_anthropic_thinking_fields(model_config);
  parts.inference_config = fmt_bedrock::bedrock_inference_config(model_config);
  return parts;
}

ProviderResult<net::StreamingResponse> BedrockProvider::converse_attempt(
    const ModelConfig& model_config, std::string_view system, const std::vector<conversation::Message>& messages,
    const std::vector<mcp::Tool>& tools, const std::optional<std::string>& session_id, bool streaming,
    const base::CancellationToken& token) const {
  auto parts = build_request_parts(model_config, system, messages, tools);
  if (!parts) return std::unexpected(std::move(parts).error());
  auto fail = [](std::string text) { return std::unexpected(ProviderError::server_error("Failed to call Bedrock: " + text)); };
  if (!setup_.region || !setup_.runtime_endpoint)
    return fail("no AWS region is configured: set AWS_REGION, AWS_DEFAULT_REGION, or a region in your AWS profile");

  base::Json body{{"messages", std::move(parts->messages)}, {"system", std::move(parts->system)}};
  if (!parts->inference_config.empty()) body["inferenceConfig"] = std::move(parts->inference_config);
  if (parts->additional_model_request_fields)
    body["additionalModelRequestFields"] = std::move(*parts->additional_model_request_fields);
  if (parts->tool_config) body["toolConfig"] = std::move(*parts->tool_config);

  net::HttpRequest request{
      .method = "POST",
      .url = fmt::format("{}/model/{}/{}", *setup_.runtime_endpoint, aws::uri_encode(model_config.model_name),
                         streaming ? "converse-stream" : "converse"),
      .headers = {{"Content-Type", "application/json"},
                  {"Accept", streaming ? "application/vnd.amazon.eventstream" : "application/json"}},
      .body = base::to_compact(body),
      .connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout),
      .follow_redirects = false,
  };
  if (session_id && is_valid_header_value(*session_id))
    request.headers.emplace_back(std::string(session_context::SESSION_ID_HEADER), *session_id);
  if (setup_.bearer_token) {
    aws::apply_bearer(request, *setup_.bearer_token);
  } else {
    auto credentials = setup_.credentials->credentials(token);
    if (!credentials) return fail(credentials.error().message());
    auto signed_ok = aws::sign_request(request, *credentials,
                                       {.region = *setup_.region, .service = "bedrock", .time = aws::Clock::now()});
    if (!signed_ok) return fail(signed_ok.error().message());
  }
  auto sent = http_status::send_bounded(http_, request, setup_.request_timeout, token);
  if (!sent) {
    if (sent.error().kind() == ProviderError::Kind::RateLimitExceeded) return std::unexpected(std::move(sent).error());
    return fail(sent.error().text());
  }
  if (sent->status == 200) return std::move(*sent);

  const int status = sent->status;
  const std::optional<std::string> header_type =
      sent->header("x-amzn-ErrorType") ? std::optional<std::string>(std::string(*sent->header("x-amzn-ErrorType")))
                                       : std::nullopt;
  auto text = read_error_body(std::move(*sent), token);
  std::optional<base::Json> json;
  if (text) {
    auto parsed = base::parse_json(*text);
    if (parsed) json = std::move(*parsed);
  }
  const std::string type = error_type(header_type, json);
  std::string message = json ? string_member(*json, "message").value_or(string_member(*json, "Message").value_or(""))
                             : text.value_or("");
  if (type.empty()) return fail(fmt::format("HTTP status {}: {}", status, message));
  return std::unexpected(converse_error(type, message, streaming));
}

ProviderResult<MessageStream> BedrockProvider::stream_via_converse(const ModelConfig& model_config,
                                                                   std::string_view system,
                                                                   const std::vector<conversation::Message>& messages,
                                                                   const std::vector<mcp::Tool>& tools,
                                                                   const std::optional<std::string>& session_id,
                                                                   const base::CancellationToken& token) const {
  const std::string model_name = model_config.model_name;
  const bool streaming = !setting_is_true(setup_.settings, "BEDROCK_DISABLE_STREAMING");
  if (streaming) {
    auto response = provider_types::ProviderRetry::with_retry_config(
        *this, [&] { return converse_attempt(model_config, system, messages, tools, session_id, true, token); },
        setup_.retry_config, token);
    if (!response) return std::unexpected(std::move(response).error());
    auto log = request_log::start_log(model_config, log_request_record(system, messages, tools));
    if (!log) return std::unexpected(log.error().to_provider_error());
    return converse_stream_messages(std::move(*response), model_name, std::move(*log));
  }

  // The reply is read within the attempt: one that carries no message is a
  // failed attempt like any other, and the loop sends the request again.
  auto reply = provider_types::ProviderRetry::with_retry_config(
      *this,
      [&]() -> ProviderResult<ConverseReply> {
        auto response = converse_attempt(model_config, system, messages, tools, session_id, false, token);
        if (!response) return std::unexpected(std::move(response).error());
        auto read = read_json_response(std::move(*response), token);
        if (!read) return std::unexpected(ProviderError::server_error("Failed to call Bedrock: " + read.error().text()));
        auto converse = codec::read(kConverseReply, *read);
        if (!converse || !converse->output || !converse->output->message.present)
          return std::unexpected(ProviderError::request_failed("No output from Bedrock"));
        return std::move(*converse);
      },
      setup_.retry_config, token);
  if (!reply) return std::unexpected(std::move(reply).error());
  conversation::Usage usage;
  if (reply->usage && reply->usage->is_object()) usage = fmt_bedrock::usage_from_bedrock(*reply->usage);
  auto message = fmt_bedrock::from_bedrock_message(*reply->output->message);
  if (!message) return std::unexpected(ProviderError::from_error(message.error()));
  auto log = request_log::start_log(model_config, log_request_record(system, messages, tools));
  if (!log) return std::unexpected(log.error().to_provider_error());
  if (auto written = request_log::write(*log, *message, usage); !written)
    return std::unexpected(written.error().to_provider_error());
  return provider_types::stream_from_single_message(std::move(*message),
                                                    conversation::ProviderUsage(model_name, usage));
}

ProviderResult<net::StreamingResponse> BedrockProvider::post_mantle_streaming(const std::string& body,
                                                                              const std::optional<std::string>& session_id,
                                                                              const base::CancellationToken& token) const {
  if (!setup_.region || !setup_.mantle_endpoint)
    return std::unexpected(ProviderError::authentication("AWS region is required for Bedrock mantle endpoint"));
  if (!setup_.bearer_token)
    return std::unexpected(ProviderError::authentication("AWS_BEARER_TOKEN_BEDROCK is required for openai.gpt-* models"));
  net::HttpRequest request{
      .method = "POST",
      .url = *setup_.mantle_endpoint + "/openai/v1/responses",
      .headers = {{"Authorization", "Bearer " + *setup_.bearer_token}, {"Content-Type", "application/json"}},
      .body = body,
      .connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout),
      .follow_redirects = false,
  };
  if (session_id && is_valid_header_value(*session_id))
    request.headers.emplace_back(std::string(session_context::SESSION_ID_HEADER), *session_id);
  auto sent = http_status::send_bounded(http_, request, setup_.request_timeout, token);
  if (!sent) return std::unexpected(std::move(sent).error());
  return handle_status_with_limit(std::move(*sent), kDefaultBodyLimit, token);
}

ProviderResult<MessageStream> BedrockProvider::stream_via_responses(
    const ModelConfig& model_config, std::string_view row_name, std::string_view request_model, std::string_view system,
    const std::vector<conversation::Message>& messages, const std::vector<mcp::Tool>& tools,
    const std::optional<std::string>& session_id, const base::CancellationToken& token) const {
  ModelConfig copy = model_config;
  copy.model_name = row_name.starts_with("openai.") ? std::string(row_name.substr(7)) : std::string(row_name);
  auto built = formats::create_responses_request(copy, system, messages, tools);
  if (!built) return std::unexpected(ProviderError::from_error(built.error()));
  base::Json body = std::move(*built);
  body["model"] = request_model;
  body["stream"] = true;
  if (row_name.starts_with("google.gemma-4-")) body["parallel_tool_calls"] = false;
  auto log = request_log::start_log_with_text(model_config, body);
  if (!log) return std::unexpected(log.error().to_provider_error());
  auto response = provider_types::ProviderRetry::with_retry_config(
      *this, [&] { return post_mantle_streaming(log->text, session_id, token); }, setup_.retry_config, token);
  if (!response) {
    (void)request_log::error(log->handle, response.error());
    return std::unexpected(std::move(response).error());
  }
  return stream_responses_compat(std::move(*response), std::move(log->handle));
}

ProviderResult<MessageStream> BedrockProvider::stream(const ModelConfig& model_config, std::string_view system,
                                                      const std::vector<conversation::Message>& messages,
                                                      const std::vector<mcp::Tool>& tools,
                                                      const base::CancellationToken& token) const {
  const auto session_id = session_id_now();
  if (const auto* row = find_model_row(model_config.model_name); row && row->responses_api)
    return stream_via_responses(model_config, row->name, row->request_model, system, messages, tools, session_id, token);
  return stream_via_converse(model_config, system, messages, tools, session_id, token);
}

}  // namespace nuvex::providers::bedrock
