#include "providers/kimi_code.hpp"

#include <algorithm>

#include "base/json.hpp"
#include "provider_types/formats/anthropic_options.hpp"
#include "provider_types/formats/anthropic_request.hpp"
#include "provider_types/request_log.hpp"
#include "provider_types/retry.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "providers/anthropic.hpp"
#include "providers/host_rule.hpp"
#include "providers/hosted.hpp"
#include "providers/http_status.hpp"
#include "providers/inventory_identity/registrations.hpp"
#include "providers/replies/reply_records.hpp"
#include "providers/utils.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers {

namespace {

using base::Json;
using provider_types::ModelConfig;
using provider_types::ProviderError;
using provider_types::ProviderResult;
namespace request_log = provider_types::request_log;

constexpr const char* kName = "kimi_code";
constexpr const char* kDisplayName = "Kimi Code";
constexpr const char* kDefaultApiBase = "https://api.kimi.com/coding";

base::Result<ApiRequestBuilder> authorised(ApiRequestBuilder request, const std::string& access_token,
                                           const std::string& device_id) {
  request = NUVEX_TRY(std::move(request).header("Authorization", "Bearer " + access_token));
  for (const auto& [name, value] : kimicode::kimi_headers(device_id))
    request = NUVEX_TRY(std::move(request).header(name, value));
  return request;
}

}  // namespace

provider_types::ProviderMetadata KimiCodeProvider::metadata() {
  return provider_types::ProviderMetadata(
             kName, kDisplayName, "Kimi Code AI models optimized for coding tasks", "kimi-for-coding",
             {"kimi-for-coding", "kimi-for-coding-highspeed", "k3", "k3-256k"}, "https://www.kimi.com/coding/docs/",
             {provider_types::ConfigKey::new_oauth_device_code("KIMI_CODE_TOKEN", true, true, std::nullopt)})
      .with_setup_steps({"Run `nuvex configure` and select 'Kimi Code'",
                         "A browser window will open — log in to kimi.com and enter the displayed code",
                         "Once authorized, Nuvex will save your token automatically"});
}

base::Result<std::shared_ptr<provider_types::Provider>> KimiCodeProvider::from_env(
    std::vector<config::ExtensionConfig>, std::optional<provider_types::TlsConfig>) {
  std::string api_base = ProviderSettings::global().param("KIMI_CODE_API_BASE").value_or(kDefaultApiBase);
  while (api_base.ends_with('/')) api_base.pop_back();
  // The bearer token goes with every request: never in clear off this machine.
  NUVEX_TRY(require_https_unless_loopback(api_base, "KIMI_CODE_API_BASE"));
  auto login = NUVEX_TRY(kimicode::KimiLoginSettings::from_config());
  auto http = NUVEX_TRY(ApiClient::http_client(std::nullopt));
  auto device_id = NUVEX_TRY(kimicode::get_or_create_device_id(kimicode::device_id_path()));

  auto messages = NUVEX_TRY(ApiClient::with_timeout_and_tls(api_base, {}, kDefaultApiTimeout, std::nullopt));
  messages = std::move(messages).with_request_builder(session_id_hook(session_context::session_id_request_builder()));
  auto models = NUVEX_TRY(ApiClient::with_timeout_and_tls(api_base, {}, kDefaultApiTimeout, std::nullopt));
  auto credentials = std::make_shared<const kimicode::KimiCredentials>(std::move(http), kimicode::TokenCache(),
                                                                       std::move(device_id), std::move(login));
  return std::make_shared<KimiCodeProvider>(std::move(messages), std::move(models), std::move(credentials));
}

base::Result<void> KimiCodeProvider::cleanup() { return kimicode::TokenCache().clear(); }

ProviderResult<net::StreamingResponse> KimiCodeProvider::post(const Json& body,
                                                              const base::CancellationToken& token) const {
  auto access_token = NUVEX_TRY(credentials_->get_access_token(token));
  auto request = authorised(messages_client_.request("v1/messages"), access_token, credentials_->device_id());
  if (!request) return std::unexpected(ProviderError::execution_error(request.error().message()));
  auto sent = std::move(*request).streaming(true).response_post(body, token);
  if (!sent) return std::unexpected(ProviderError::from_error(sent.error()));
  return handle_status_with_limit(std::move(*sent), kDefaultBodyLimit, token);
}

ProviderResult<provider_types::MessageStream> KimiCodeProvider::stream(
    const ModelConfig& model_config, std::string_view system, const std::vector<conversation::Message>& messages,
    const std::vector<mcp::Tool>& tools, const base::CancellationToken& token) const {
  Json body = formats::anthropic::create_request(kName, model_config, system, messages, tools,
                                                 formats::anthropic::AnthropicFormatOptions{});
  if (!body.is_object()) return std::unexpected(ProviderError::request_failed("request body is not a JSON object"));
  body["stream"] = true;
  auto opened = request_log::start_log(model_config, body);
  if (!opened) return std::unexpected(ProviderError::request_failed(opened.error().to_provider_error().text()));
  request_log::Handle log = std::move(*opened);
  auto response = provider_types::ProviderRetry::with_retry(*this, [&] { return post(body, token); }, token);
  if (!response) {
    (void)request_log::error(log, response.error());
    return std::unexpected(std::move(response).error());
  }
  return stream_anthropic(std::move(*response), std::move(log));
}

ProviderResult<std::vector<std::string>> kimicode::model_ids(std::string_view body) {
  auto fail = [](std::string why) {
    return std::unexpected(ProviderError::request_failed("/v1/models body is not valid JSON: " + why));
  };
  auto parsed = base::parse_json(body);
  if (!parsed) return fail(parsed.error().message());
  auto listing = read_loose<ModelListing>(*parsed);
  if (!listing || !listing->data) return fail("missing field `data`");
  std::vector<std::string> ids;
  for (auto& entry : *listing->data) {
    if (!entry || !entry->id) return fail("missing field `id`");
    ids.push_back(std::move(*entry->id));
  }
  std::stable_sort(ids.begin(), ids.end());
  return ids;
}

ProviderResult<std::vector<std::string>> KimiCodeProvider::fetch_supported_models(
    const base::CancellationToken& token) const {
  auto access_token = NUVEX_TRY(credentials_->get_access_token(token));
  auto request = authorised(models_client_.request("v1/models"), access_token, credentials_->device_id());
  if (!request) return std::unexpected(ProviderError::request_failed(request.error().message()));
  auto sent = std::move(*request).response_get(token);
  if (!sent) return std::unexpected(ProviderError::request_failed(sent.error().message()));
  auto accepted = NUVEX_TRY(handle_status_with_limit(std::move(*sent), kDefaultBodyLimit, token));
  auto body = read_response_body_with_limit(std::move(accepted), kDefaultBodyLimit, token);
  if (!body) return std::unexpected(ProviderError::request_failed("/v1/models body is not valid JSON: " + body.error().text()));
  return kimicode::model_ids(*body);
}

ProviderResult<void> KimiCodeProvider::configure_oauth(const base::CancellationToken& token) const {
  return credentials_->device_flow_login(token);
}

}  // namespace nuvex::providers

namespace nuvex::providers {

inventory_identity::InventoryRegistration kimi_code_inventory() {
  using namespace inventory_identity;
  using namespace inventory_identity::registrations;
  using config::Config;
  return with_default_identity(make_configured_test(providers::kimicode::has_configured_token), true);
}

}  // namespace nuvex::providers
