#include "providers/sagemaker_tgi.hpp"

#include <fmt/format.h>

#include "aws/config_files.hpp"
#include "aws/endpoint.hpp"
#include "aws/sigv4.hpp"
#include "base/record_codec.hpp"
#include "base/utf8.hpp"
#include "provider_types/request_log.hpp"
#include "provider_types/retry.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "providers/aws_settings.hpp"
#include "providers/http_status.hpp"
#include "providers/replies/reply_records.hpp"

namespace nuvex::providers {

namespace {

using provider_types::ProviderError;
using provider_types::ProviderResult;
namespace request_log = provider_types::request_log;
namespace codec = base::codec;

// One generation of the endpoint's reply array.
struct TgiGeneration {
  Loose<std::string> generated_text;
};
constexpr auto kTgiGeneration =
    codec::record<TgiGeneration>("TgiGeneration", codec::defaulted("generated_text", &TgiGeneration::generated_text))
        .objects_only();
base::Result<TgiGeneration> from_json(base::Json& v, base::Tag<TgiGeneration>) { return codec::read(kTgiGeneration, v); }

constexpr const char* kName = "sagemaker_tgi";
constexpr std::chrono::seconds kOperationTimeout{300};
constexpr std::string_view kPlainSystem =
    "System: You are a helpful AI assistant. Provide responses in plain text only. Do not use HTML tags, markup, or "
    "formatting.\n\n";
bool contains(std::string_view text, std::string_view piece) { return text.find(piece) != std::string_view::npos; }

void erase_all(std::string& text, std::string_view piece) {
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at)) text.erase(at, piece.size());
}

ProviderError invoke_failed(std::string_view text) {
  return ProviderError::request_failed(fmt::format("SageMaker invoke failed: {}", text));
}

}  // namespace

std::string build_tgi_prompt(std::string_view system, const std::vector<conversation::Message>& messages) {
  std::string prompt;
  if (!system.empty() && system.size() < 200 && !contains(system, "Available tools") && !contains(system, "HTML") &&
      !contains(system, "markdown")) {
    prompt = fmt::format("System: {}\n\n", system);
  } else {
    prompt = kPlainSystem;
  }
  const std::size_t from = messages.size() > 3 ? messages.size() - 3 : 0;
  for (std::size_t i = from; i < messages.size(); ++i) {
    const auto& m = messages[i];
    const bool assistant = m.role == mcp::Role::Assistant;
    prompt += assistant ? "Assistant: " : "User: ";
    for (const auto& block : m.content) {
      const auto* text = block.as<mcp::TextContent>();
      if (!text) continue;
      if (assistant && (contains(text->text, "__") || contains(text->text, "Available tools") || contains(text->text, "<")))
        continue;
      prompt += text->text;
    }
    prompt += "\n\n";
  }
  prompt += "Assistant: ";
  return prompt;
}

std::string clean_tgi_text(std::string text) {
  static constexpr std::string_view kFormattingTags[] = {
      "<b>",  "</b>",  "<i>",   "</i>",   "<strong>", "</strong>", "<em>",   "</em>",  "<u>",
      "</u>", "<br>",  "<br/>", "<p>",    "</p>",     "<div>",     "</div>", "<span>", "</span>"};
  for (auto tag : kFormattingTags) erase_all(text, tag);
  while (true) {
    const auto open = text.find('<');
    if (open == std::string::npos) break;
    const auto close = text.find('>', open);
    if (close == std::string::npos) break;
    text.erase(open, close - open + 1);
  }
  return std::string(base::trim_white_space(text));
}

ProviderResult<base::Json> SageMakerTgiProvider::invoke_endpoint(const base::Json& body,
                                                                 const std::optional<std::string>& session_id,
                                                                 const base::CancellationToken& token) const {
  auto serialized = base::to_compact_strict(body);
  if (!serialized)
    return std::unexpected(ProviderError::request_failed("Failed to serialize request: " + serialized.error().message()));
  if (!setup_.region || !setup_.runtime_endpoint)
    return std::unexpected(invoke_failed(
        "no AWS region is configured: set AWS_REGION, AWS_DEFAULT_REGION, or a region in your AWS profile"));
  net::HttpRequest request{
      .method = "POST",
      .url = fmt::format("{}/endpoints/{}/invocations", *setup_.runtime_endpoint, aws::uri_encode(setup_.endpoint_name)),
      .headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
      .body = std::move(*serialized),
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kOperationTimeout),
      .follow_redirects = false,
  };
  if (session_id && !session_id->empty() && std::ranges::none_of(*session_id, [](unsigned char c) {
        return (c < 32 && c != '\t') || c == 127;
      }))
    request.headers.emplace_back("X-Amzn-SageMaker-Custom-Attributes", "agent-session-id=" + *session_id);
  auto credentials = setup_.credentials->credentials(token);
  if (!credentials) return std::unexpected(invoke_failed(credentials.error().message()));
  if (auto s = aws::sign_request(request, *credentials,
                                 {.region = *setup_.region, .service = "sagemaker", .time = aws::Clock::now()});
      !s)
    return std::unexpected(invoke_failed(s.error().message()));
  auto response = http_.send(request, token);
  if (!response) return std::unexpected(invoke_failed(response.error().full_message()));
  if (response->status != 200) {
    std::string type(response->header("x-amzn-ErrorType").value_or(""));
    if (const auto colon = type.find(':'); colon != std::string::npos) type.erase(colon);
    std::string message = response->body;
    if (auto json = base::parse_json(response->body); json && json->is_object())
      message = json->value("message", json->value("Message", response->body));
    return std::unexpected(invoke_failed(fmt::format("{} (HTTP status {}): {}", type.empty() ? "ServiceError" : type,
                                                     response->status, message)));
  }
  if (response->body.empty()) return std::unexpected(ProviderError::request_failed("Empty response body"));
  if (!base::is_valid_utf8(response->body))
    return std::unexpected(ProviderError::request_failed("Failed to decode response: invalid utf-8 sequence"));
  auto json = base::parse_json(response->body);
  if (!json) return std::unexpected(ProviderError::request_failed("Failed to parse response JSON: " + json.error().message()));
  return std::move(*json);
}

ProviderResult<provider_types::MessageStream> SageMakerTgiProvider::stream(
    const provider_types::ModelConfig& model_config, std::string_view system,
    const std::vector<conversation::Message>& messages, const std::vector<mcp::Tool>& tools,
    const base::CancellationToken& token) const {
  const auto session_id = session_context::current_session_id();
  const base::Json body{{"inputs", build_tgi_prompt(system, messages)},
                        {"parameters",
                         {{"max_new_tokens", model_config.max_tokens.value_or(4096)},
                          {"temperature", model_config.temperature ? std::stod(fmt::format("{}", *model_config.temperature)) : 0.7},
                          {"do_sample", true},
                          {"return_full_text", false}}}};
  auto reply = provider_types::ProviderRetry::with_retry(*this, [&] { return invoke_endpoint(body, session_id, token); }, token);
  if (!reply) return std::unexpected(std::move(reply).error());
  if (!reply->is_array()) return std::unexpected(ProviderError::request_failed("Expected array response"));
  if (reply->empty()) return std::unexpected(ProviderError::request_failed("Empty response array"));
  const auto first = read_loose<TgiGeneration>((*reply)[0]);
  if (!first || !first->generated_text)
    return std::unexpected(ProviderError::request_failed("No generated_text in response"));
  auto message = conversation::Message::assistant().with_text(clean_tgi_text(*first->generated_text));

  base::Json record_messages = base::Json::array();
  for (const auto& m : messages) record_messages.push_back(conversation::to_json(m));
  base::Json record_tools = base::Json::array();
  for (const auto& t : tools) record_tools.push_back(mcp::to_json(t));
  const conversation::Usage usage{0, 0, 0, std::nullopt, std::nullopt};
  auto log = request_log::start_log(
      model_config, base::Json{{"system", system}, {"messages", std::move(record_messages)}, {"tools", std::move(record_tools)}});
  if (!log) return std::unexpected(log.error().to_provider_error());
  if (auto written = request_log::write(*log, message, usage); !written)
    return std::unexpected(written.error().to_provider_error());
  return provider_types::stream_from_single_message(std::move(message),
                                                    conversation::ProviderUsage(model_config.model_name, usage));
}

provider_types::ProviderMetadata SageMakerTgiProviderDef::metadata() {
  return provider_types::ProviderMetadata(
      kName, "Amazon SageMaker TGI",
      "Run Text Generation Inference models through Amazon SageMaker endpoints. Requires AWS credentials and a "
      "SageMaker endpoint URL.",
      "sagemaker-tgi-endpoint", {"sagemaker-tgi-endpoint"},
      "https://docs.aws.amazon.com/sagemaker/latest/dg/realtime-endpoints.html",
      {
          provider_types::ConfigKey("SAGEMAKER_ENDPOINT_NAME", true, false, std::nullopt, true),
          provider_types::ConfigKey("AWS_REGION", false, false, "us-east-1", true),
          provider_types::ConfigKey("AWS_PROFILE", false, false, "default", true),
      });
}

base::Result<std::shared_ptr<provider_types::Provider>> SageMakerTgiProviderDef::from_settings(
    const ProviderSettings& settings) {
  auto endpoint_name = settings.param("SAGEMAKER_ENDPOINT_NAME");
  if (!endpoint_name) return base::fail("SAGEMAKER_ENDPOINT_NAME is required for SageMaker TGI provider");
  aws::ChainOptions chain{.env = aws_environment()};
  SageMakerTgiSetup setup;
  setup.endpoint_name = std::move(*endpoint_name);
  setup.region = NUVEX_TRY(aws::resolve_region(chain.env, aws::selected_profile(chain.env)));
  if (setup.region)
    setup.runtime_endpoint = NUVEX_TRY(aws::service_endpoint(chain.env, "AWS_ENDPOINT_URL_SAGEMAKER_RUNTIME",
                                                             "https://runtime.sagemaker.{region}.amazonaws.com",
                                                             *setup.region));
  auto credentials = std::make_shared<aws::CredentialsProvider>(std::move(chain));
  if (auto first = credentials->credentials(); !first) return std::unexpected(std::move(first).error());
  setup.credentials = std::move(credentials);
  return std::make_shared<SageMakerTgiProvider>(std::move(setup));
}

}  // namespace nuvex::providers
