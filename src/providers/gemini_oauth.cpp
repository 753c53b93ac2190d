#include "providers/gemini_oauth.hpp"

#include <cctype>
#include <charconv>

#include "base/utf8.hpp"
#include "provider_types/formats/google_request.hpp"
#include "provider_types/formats/google_stream.hpp"
#include "provider_types/request_log.hpp"
#include "provider_types/retry.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "providers/code_assist.hpp"
#include "providers/http_status.hpp"
#include "providers/interactive_login.hpp"
#include "providers/inventory_identity/registrations.hpp"
#include "providers/openai_compatible.hpp"
#include "providers/utils.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers {

namespace {

using base::Json;
using provider_types::ModelConfig;
using provider_types::ProviderError;
using provider_types::ProviderResult;
namespace request_log = provider_types::request_log;

constexpr const char* kName = "gemini_oauth";
constexpr const char* kDisplayName = "Gemini";
constexpr const char* kKnownModels[] = {"gemini-3-pro-preview", "gemini-3-flash-preview", "gemini-2.5-pro",
                                        "gemini-2.5-flash",     "gemini-2.5-flash-lite",  "gemini-2.0-flash",
                                        "gemini-2.0-flash-lite"};
constexpr std::string_view kDataPrefix = "data: ";

}  // namespace

namespace gemini_oauth {

Json wrap_code_assist_request(std::string_view model, std::string_view project, Json request) {
  Json envelope = Json::object();
  envelope["model"] = std::string(model);
  envelope["project"] = std::string(project);
  envelope["request"] = std::move(request);
  return envelope;
}

std::optional<std::chrono::milliseconds> parse_retry_delay(std::string_view text) {
  const std::string lower = base::to_lower(text);
  constexpr std::string_view kAfter = "after ";
  const auto at = lower.find(kAfter);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(lower).substr(at + kAfter.size());
  rest = rest.substr(0, rest.find(kAfter));
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  std::uint64_t amount = 0;
  if (digits == 0) return std::nullopt;
  if (auto [end, ec] = std::from_chars(rest.data(), rest.data() + digits, amount); ec != std::errc()) return std::nullopt;
  std::string_view unit = rest.substr(digits);
  if (unit.starts_with('.'))  // the fraction is cut off
    unit.remove_prefix(std::min(unit.size(), 1 + unit.substr(1).find_first_not_of("0123456789")));
  while (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
  auto word_ends = [&](std::size_t n) { return unit.size() == n || !std::isalpha(static_cast<unsigned char>(unit[n])); };
  // Counts past what a duration holds are as good as forever.
  constexpr std::uint64_t kMaxMillis = 1ULL << 52;
  std::uint64_t millis_per = 1000;
  if (unit.starts_with("ms") && word_ends(2)) millis_per = 1;
  else if (unit.starts_with("m") && (word_ends(1) || unit.starts_with("min"))) millis_per = 60000;
  const std::uint64_t millis = amount > kMaxMillis / millis_per ? kMaxMillis : amount * millis_per;
  return std::chrono::milliseconds(static_cast<std::int64_t>(millis));
}

std::string unwrap_response_line(std::string_view line) {
  if (!line.starts_with(kDataPrefix)) return std::string(line);
  auto parsed = base::parse_json(line.substr(kDataPrefix.size()));
  if (!parsed) return std::string(line);
  if (parsed->is_object())
    if (auto inner = parsed->find("response"); inner != parsed->end() && inner->is_object())
      return std::string(kDataPrefix) + inner->dump();
  return std::string(kDataPrefix) + parsed->dump();
}

}  // namespace gemini_oauth

provider_types::ProviderMetadata GeminiOAuthProvider::metadata() {
  return provider_types::ProviderMetadata(
      kName, kDisplayName,
      "[Deprecated: use the Google provider with a Gemini API key or Vertex AI instead] Sign in with your Google "
      "account to use Gemini models — no API key needed",
      "gemini-3-flash-preview", std::vector<std::string>(std::begin(kKnownModels), std::end(kKnownModels)),
      "https://ai.google.dev/gemini-api/docs/models",
      {provider_types::ConfigKey::new_oauth("GEMINI_OAUTH_TOKEN", true, true, std::nullopt)});
}

base::Result<std::shared_ptr<provider_types::Provider>> GeminiOAuthProvider::from_env(
    std::vector<config::ExtensionConfig>, std::optional<provider_types::TlsConfig>) {
  return std::make_shared<GeminiOAuthProvider>(std::make_shared<const gemini_oauth::GeminiOAuthTokenProvider>());
}

base::Result<void> GeminiOAuthProvider::cleanup() {
  gemini_oauth::TokenCache().clear();
  return {};
}

ProviderResult<std::vector<std::string>> GeminiOAuthProvider::fetch_supported_models(
    const base::CancellationToken&) const {
  return std::vector<std::string>(std::begin(kKnownModels), std::end(kKnownModels));
}

ProviderResult<void> GeminiOAuthProvider::configure_oauth(const base::CancellationToken& token) const {
  auto setup = tokens_->get_valid_setup(true, token);
  if (!setup) return std::unexpected(ProviderError::authentication("OAuth flow failed: " + setup.error().message()));
  return {};
}

ProviderResult<provider_types::MessageStream> GeminiOAuthProvider::stream(
    const ModelConfig& model_config, std::string_view system, const std::vector<conversation::Message>& messages,
    const std::vector<mcp::Tool>& tools, const base::CancellationToken& token) const {
  std::optional<std::int32_t> budget;
  if (auto read = config::Config::global().get_param<std::int32_t>("GEMINI25_THINKING_BUDGET")) budget = *read;
  auto request = formats::google::create_request_with_thinking_budget(model_config, system, messages, tools, budget);
  if (!request) return std::unexpected(ProviderError::from_error(request.error()));
  auto opened = request_log::start_log(model_config, *request);
  if (!opened) return std::unexpected(ProviderError::execution_error(opened.error().to_provider_error().text()));
  request_log::Handle log = std::move(*opened);

  // A wait longer than the retry loop should sit out ends the request with
  // the rate-limit error itself.
  std::optional<ProviderError> too_long;
  auto attempt = [&]() -> ProviderResult<net::StreamingResponse> {
    auto setup = tokens_->get_valid_setup(interactive_login_allowed(), token);
    if (!setup) {
      if (const auto* carried = setup.error().find<ProviderError>()) return std::unexpected(*carried);
      return std::unexpected(ProviderError::authentication(setup.error().message()));
    }
    net::HttpRequest http;
    http.method = "POST";
    auto base = code_assist::base_url();
    if (!base) return std::unexpected(ProviderError::execution_error(base.error().message()));
    http.url = *base + "/" + std::string(code_assist::kVersion) + ":streamGenerateContent?alt=sse";
    http.headers = {{"Authorization", "Bearer " + setup->token.access_token}, {"Content-Type", "application/json"}};
    http.body = gemini_oauth::wrap_code_assist_request(model_config.model_name, setup->project_id, *request).dump();
    http.connect_timeout = code_assist::kConnectTimeout;
    if (auto hooked = session_context::session_id_request_builder()->apply(http); !hooked)
      return std::unexpected(ProviderError::execution_error(hooked.error().message()));
    auto response =
        NUVEX_TRY(http_status::send_bounded(code_assist::http_client(), http, code_assist::kRequestTimeout, token));
    const int status = response.status;
    if (status >= 200 && status <= 299) return response;
    const std::string body = read_error_body(std::move(response), token).value_or("unknown error");
    if (status == 429) {
      auto delay = gemini_oauth::parse_retry_delay(body);
      auto limited = ProviderError::rate_limit_exceeded(body, delay);
      if (delay && *delay > gemini_oauth::kLongestRetryWait) {
        too_long = limited;
        return std::unexpected(ProviderError::execution_error("retry delay too long"));
      }
      return std::unexpected(std::move(limited));
    }
    std::string text = "Code Assist API error (" + code_assist::status_text(status) + "): " + body;
    if (status >= 500 && status <= 599) return std::unexpected(ProviderError::server_error(std::move(text)));
    return std::unexpected(ProviderError::request_failed(std::move(text)));
  };
  auto response = provider_types::ProviderRetry::with_retry(*this, attempt, token);
  if (!response) {
    ProviderError error = too_long ? *too_long : std::move(response).error();
    (void)request_log::error(log, error);
    return std::unexpected(std::move(error));
  }
  auto lines = reply_lines(std::move(*response));
  base::Stream<base::Result<std::string>> unwrapped(
      [lines = std::move(lines)](const base::CancellationToken& t) mutable -> std::optional<base::Result<std::string>> {
        auto line = lines.next(t);
        if (!line) return std::nullopt;
        if (!*line) return line;
        return base::Result<std::string>(gemini_oauth::unwrap_response_line(**line));
      });
  return logged(formats::google::response_to_streaming_message_from_lines(std::move(unwrapped)), std::move(log));
}

}  // namespace nuvex::providers

namespace nuvex::providers {

inventory_identity::InventoryRegistration gemini_oauth_inventory() {
  using namespace inventory_identity;
  using namespace inventory_identity::registrations;
  using config::Config;
  return with_default_identity(make_configured_test(providers::gemini_oauth::has_cached_token), false);
}

}  // namespace nuvex::providers
