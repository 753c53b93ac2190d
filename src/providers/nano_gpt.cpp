#include "providers/nano_gpt.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/deadline.hpp"
#include "base/log.hpp"
#include "base/record_codec.hpp"
#include "net/http_status.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "providers/chat_completions_stream.hpp"
#include "providers/host_rule.hpp"
#include "providers/http_status.hpp"
#include "providers/replies/reply_records.hpp"
#include "providers/utils.hpp"

namespace nuvex::providers {

namespace {

using base::Json;
using provider_types::ProviderError;
using provider_types::ProviderResult;
namespace codec = base::codec;

// Only the models that can call tools are offered.
struct NanoCapabilities {
  Loose<bool> tool_calling;
};
struct NanoModel {
  Loose<std::string> id;
  Loose<NanoCapabilities> capabilities;
};
struct NanoModelList {
  Loose<std::vector<Loose<NanoModel>>> data;
};
constexpr auto kNanoCapabilities =
    codec::record<NanoCapabilities>("NanoCapabilities", codec::defaulted("tool_calling", &NanoCapabilities::tool_calling))
        .objects_only();
constexpr auto kNanoModel = codec::record<NanoModel>("NanoModel", codec::defaulted("id", &NanoModel::id),
                                                     codec::defaulted("capabilities", &NanoModel::capabilities))
                                .objects_only();
constexpr auto kNanoModelList =
    codec::record<NanoModelList>("NanoModelList", codec::defaulted("data", &NanoModelList::data)).objects_only();
base::Result<NanoCapabilities> from_json(Json& v, base::Tag<NanoCapabilities>) {
  return codec::read(kNanoCapabilities, v);
}
base::Result<NanoModel> from_json(Json& v, base::Tag<NanoModel>) { return codec::read(kNanoModel, v); }
base::Result<NanoModelList> from_json(Json& v, base::Tag<NanoModelList>) { return codec::read(kNanoModelList, v); }

constexpr const char* kName = "nano-gpt";
constexpr const char* kDefaultHost = "https://nano-gpt.com";

std::string endpoint(std::string_view host, std::string_view path) {
  while (host.ends_with('/')) host.remove_suffix(1);
  return fmt::format("{}/{}", host, path);
}

}  // namespace

namespace nano_gpt {

base::Result<ApiClient> build_client(std::string base_url, std::string api_key,
                                     std::optional<provider_types::TlsConfig> tls, std::chrono::nanoseconds timeout) {
  auto client = NUVEX_TRY(ApiClient::with_timeout_and_tls(std::move(base_url), {AuthMethod::BearerToken{std::move(api_key)}},
                                                          timeout, std::move(tls)));
  return std::move(client).with_header("x-client", "nuvex");
}

bool check_subscription(std::string_view host, const std::string& api_key,
                        const std::optional<provider_types::TlsConfig>& tls, const base::CancellationToken& token) {
  // The whole request, connecting included, fits in the bound.
  auto client = build_client(endpoint(host, "api/subscription/v1"), api_key, tls, kSubscriptionCheckTimeout);
  if (!client) return false;
  const auto bounded = token.child_with_deadline(base::deadline_after(kSubscriptionCheckTimeout));
  auto sent = client->request("usage").response_get(bounded);
  if (!sent) return false;
  auto body = read_response_body_with_limit(std::move(*sent), kDefaultBodyLimit, bounded);
  if (!body) return false;
  auto document = base::parse_json(*body);
  if (!document || !document->is_object()) return false;
  auto active = document->find("active");
  return active != document->end() && active->is_boolean() && active->get<bool>();
}

ProviderResult<std::vector<std::string>> models_from_reply(int status, const base::Result<Json>& document) {
  if (document && document->is_object()) {
    if (auto error = document->find("error"); error != document->end()) {
      std::string text = "unknown error";
      if (error->is_object()) {
        if (auto message = error->find("message"); message != error->end() && message->is_string())
          text = message->get<std::string>();
      }
      return std::unexpected(ProviderError::request_failed("NanoGPT API returned an error: " + text));
    }
  }
  // An error page is no model list, whatever it holds.
  if (status < 200 || status > 299) {
    return std::unexpected(ProviderError::request_failed(
        fmt::format("NanoGPT API returned an error: HTTP {} {}", status, net::reason_phrase(status))));
  }
  if (!document)
    return std::unexpected(ProviderError::request_failed("Failed to parse NanoGPT models API response as JSON: " +
                                                         document.error().message()));
  const auto listing = read_loose<NanoModelList>(*document);
  if (!listing || !listing->data)
    return std::unexpected(ProviderError::request_failed("Missing 'data' field in JSON response"));
  std::vector<std::string> ids;
  for (auto& entry : *listing->data) {
    if (!entry || !entry->id || !entry->capabilities) continue;
    if (entry->capabilities->tool_calling && *entry->capabilities->tool_calling) ids.push_back(std::move(*entry->id));
  }
  std::ranges::sort(ids);
  return ids;
}

}  // namespace nano_gpt

provider_types::ProviderMetadata NanoGptProvider::metadata() {
  return provider_types::ProviderMetadata(
      kName, "NanoGPT", "Access multiple AI models through NanoGPT's unified API", "anthropic/claude-sonnet-4.6",
      {"anthropic/claude-sonnet-4.6"}, "https://docs.nano-gpt.com",
      {provider_types::ConfigKey("NANOGPT_API_KEY", true, true, std::nullopt, true)});
}

base::Result<std::shared_ptr<provider_types::Provider>> NanoGptProvider::from_env(
    std::optional<provider_types::TlsConfig> tls, const ProviderSettings& settings) {
  auto key = settings.secret("NANOGPT_API_KEY");
  if (!key) return std::unexpected(key.error().into_error());
  const std::string host = settings.param("NANOGPT_HOST").value_or(kDefaultHost);
  NUVEX_TRY(require_https_unless_loopback(host, "NANOGPT_HOST"));

  const bool subscribed = nano_gpt::check_subscription(host, *key, tls);
  base::log::debug(subscribed ? "NanoGPT subscription active, using subscription endpoint"
                              : "NanoGPT using pay-as-you-go endpoint");
  auto client = NUVEX_TRY(nano_gpt::build_client(endpoint(host, subscribed ? "api/subscription/v1" : "api/v1"),
                                                 std::move(*key), std::move(tls)));
  client = std::move(client).with_request_builder(session_id_hook(session_context::session_id_request_builder()));
  return std::make_shared<NanoGptProvider>(std::move(client));
}

ProviderResult<provider_types::MessageStream> NanoGptProvider::stream(const provider_types::ModelConfig& model_config,
                                                                      std::string_view system,
                                                                      const std::vector<conversation::Message>& messages,
                                                                      const std::vector<mcp::Tool>& tools,
                                                                      const base::CancellationToken& token) const {
  return stream_chat_completions(*this, {.client = api_client_, .path = "chat/completions"}, model_config, system,
                                 messages, tools, token);
}

ProviderResult<std::vector<std::string>> NanoGptProvider::fetch_supported_models(
    const base::CancellationToken& token) const {
  auto sent = api_client_.request("models?detailed=true").response_get(token);
  if (!sent)
    return std::unexpected(
        ProviderError::request_failed("Failed to fetch models from NanoGPT API: " + sent.error().full_message()));
  const int status = sent->status;
  auto body = read_response_body_with_limit(std::move(*sent), kDefaultBodyLimit, token);
  if (!body) return std::unexpected(std::move(body).error());
  return nano_gpt::models_from_reply(status, base::parse_json(*body));
}

}  // namespace nuvex::providers
