#include "providers/tetrate.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "base/ascii.hpp"
#include "base/record_codec.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "providers/chat_completions_stream.hpp"
#include "providers/host_rule.hpp"
#include "providers/http_status.hpp"
#include "providers/openai_compatible.hpp"
#include "providers/replies/reply_records.hpp"
#include "providers/utils.hpp"

namespace nuvex::providers {

namespace {

using base::Json;
using provider_types::ModelConfig;
using provider_types::ProviderError;
using provider_types::ProviderResult;

constexpr const char* kName = "tetrate";
constexpr const char* kDefaultHost = "https://api.router.tetrate.ai";
constexpr const char* kBillingPage = "https://router.tetrate.ai/billing";
// The product's documentation site, as the OpenRouter provider sends it.
constexpr const char* kReferer = "https://nuvex.dev";
constexpr const char* kChatPath = "v1/chat/completions";
constexpr const char* kModelsPath = "v1/models";

namespace codec = base::codec;

// The router reports failures as {"error": {"code": <HTTP status>, ...}}.
struct RouterErrorCode {
  Loose<std::uint64_t> code;
};
struct RouterErrorReply {
  Loose<RouterErrorCode> error;
};
constexpr auto kRouterErrorCode =
    codec::record<RouterErrorCode>("RouterErrorCode", codec::defaulted("code", &RouterErrorCode::code)).objects_only();
constexpr auto kRouterErrorReply =
    codec::record<RouterErrorReply>("RouterErrorReply", codec::defaulted("error", &RouterErrorReply::error))
        .objects_only();
base::Result<RouterErrorCode> from_json(Json& v, base::Tag<RouterErrorCode>) { return codec::read(kRouterErrorCode, v); }
base::Result<RouterErrorReply> from_json(Json& v, base::Tag<RouterErrorReply>) {
  return codec::read(kRouterErrorReply, v);
}

int status_of(const Json& payload) {
  const auto reply = read_loose<RouterErrorReply>(payload);
  if (!reply || !reply->error || !reply->error->code) return 500;
  const auto value = static_cast<std::uint16_t>(*reply->error->code % 65536);
  return value >= 100 && value <= 999 ? value : 500;
}

bool has_error_member(const Json& document) {
  const auto reply = read_loose<RouterErrorReply>(document);
  return reply && reply->error.present;
}

}  // namespace

provider_types::ProviderMetadata TetrateProvider::metadata() {
  return provider_types::ProviderMetadata(
      kName, "Tetrate Agent Router Service", "Enterprise router for AI models", "claude-haiku-4-5",
      {"claude-opus-4-1", "claude-3-7-sonnet-latest", "claude-sonnet-4-20250514", "gemini-2.5-pro", "gemini-2.0-flash",
       "gemini-2.0-flash-lite", "gpt-5", "gpt-5-mini", "gpt-5-nano", "gpt-4.1"},
      "https://router.tetrate.ai",
      {
          provider_types::ConfigKey("TETRATE_API_KEY", true, true, std::nullopt, true),
          provider_types::ConfigKey("TETRATE_HOST", false, false, kDefaultHost),
      });
}

base::Result<std::shared_ptr<provider_types::Provider>> TetrateProvider::from_env(
    std::optional<provider_types::TlsConfig> tls, const ProviderSettings& settings) {
  auto key = settings.secret("TETRATE_API_KEY");
  if (!key) return std::unexpected(key.error().into_error());
  const std::string host = settings.param("TETRATE_HOST").value_or(kDefaultHost);
  // The key goes with every request: never in clear off this machine.
  NUVEX_TRY(require_https_unless_loopback(host, "TETRATE_HOST"));
  auto client = NUVEX_TRY(ApiClient::new_with_tls(host, {AuthMethod::BearerToken{std::move(*key)}}, std::move(tls)));
  client = std::move(client).with_request_builder(session_id_hook(session_context::session_id_request_builder()));
  client = NUVEX_TRY(std::move(client).with_header("HTTP-Referer", kReferer));
  client = NUVEX_TRY(std::move(client).with_header("X-Title", "nuvex"));
  return std::make_shared<TetrateProvider>(std::move(client));
}

ProviderError TetrateProvider::error_from_tetrate_error_payload(const Json& payload, std::string_view path) {
  return enrich_credits_error(map_http_error_to_provider_error(status_of(payload), payload, path));
}

ProviderError TetrateProvider::enrich_credits_error(ProviderError error) {
  if (error.kind() != ProviderError::Kind::CreditsExhausted) return error;
  return ProviderError::credits_exhausted(error.text(), kBillingPage);
}

ProviderResult<provider_types::MessageStream> TetrateProvider::stream(const ModelConfig& model_config,
                                                                      std::string_view system,
                                                                      const std::vector<conversation::Message>& messages,
                                                                      const std::vector<mcp::Tool>& tools,
                                                                      const base::CancellationToken& token) const {
  const ChatCompletionsRoute route{
      .client = api_client_,
      .path = kChatPath,
      .map_error = &enrich_credits_error,
      .accept = [&](net::StreamingResponse accepted) -> ProviderResult<net::StreamingResponse> {
        const auto content_type = accepted.header("Content-Type");
        const bool whole_document =
            content_type && base::ascii_lower(*content_type).find("json") != std::string::npos;
        if (!whole_document) return accepted;
        // A whole document where a stream was asked for: the router's way
        // of failing after it accepted the request.
        const std::string text = read_error_body(std::move(accepted), token).value_or("");
        if (auto document = base::parse_json(text); document && has_error_member(*document))
          return std::unexpected(error_from_tetrate_error_payload(*document, kChatPath));
        return std::unexpected(
            ProviderError::execution_error("Expected streaming response but received non-streaming payload: " + text));
      },
  };
  return stream_chat_completions(*this, route, model_config, system, messages, tools, token);
}

ProviderResult<std::vector<std::string>> TetrateProvider::fetch_supported_models(
    const base::CancellationToken& token) const {
  auto sent = api_client_.request(kModelsPath).response_get(token);
  if (!sent) return std::unexpected(ProviderError::request_failed(sent.error().full_message()));
  auto document = NUVEX_TRY(handle_response(std::move(*sent), token));
  if (has_error_member(document)) return std::unexpected(error_from_tetrate_error_payload(document, kModelsPath));
  if (auto listing = read_loose<ModelListing>(document); !listing || !listing->data)
    return std::unexpected(ProviderError::request_failed("Missing 'data' array in models response"));
  return parse_model_ids(document);
}

}  // namespace nuvex::providers
