// Construction of OpenRouterProvider from the OPENROUTER_ settings.

#include <fmt/format.h>

#include "provider_types/session_context/session_context.hpp"
#include "providers/openrouter.hpp"

namespace nuvex::providers {

namespace {

using base::Result;

constexpr const char* kDefaultHost = "https://openrouter.ai";
constexpr const char* kParametersKey = "OPENROUTER_PARAMETERS";
// The product's documentation site, as the built-in router definitions send it.
constexpr const char* kReferer = "https://nuvex.dev";

}  // namespace

Result<std::optional<OpenRouterProvider::Parameters>> configured_openrouter_parameters(const config::Config& config) {
  auto value = config.get_param<base::Json>(kParametersKey);
  if (!value) {
    if (value.error().kind() == config::ConfigError::Kind::NotFound) return std::nullopt;
    return std::unexpected(value.error().into_error());
  }
  if (value->is_string()) {
    auto parsed = base::parse_json(value->get_ref<const std::string&>());
    if (!parsed) return std::unexpected(std::move(parsed).error());
    value->swap(*parsed);
  }
  if (!value->is_object()) return base::fail(fmt::format("{} must be a JSON object", kParametersKey));
  return std::move(value->get_ref<base::Json::object_t&>());
}

Result<std::shared_ptr<provider_types::Provider>> OpenRouterProviderDef::from_env(
    std::optional<provider_types::TlsConfig> tls, const ProviderSettings& settings, const config::Config& config) {
  auto key = settings.secret("OPENROUTER_API_KEY");
  if (!key) return std::unexpected(key.error().into_error());
  auto host = settings.param("OPENROUTER_HOST");
  const std::string base_url = host ? std::move(*host) : std::string(kDefaultHost);
  auto parameters = NUVEX_TRY(configured_openrouter_parameters(config));

  auto client =
      NUVEX_TRY(ApiClient::new_with_tls(base_url, {AuthMethod::BearerToken{std::move(*key)}}, std::move(tls)));
  client = std::move(client).with_request_builder(session_id_hook(session_context::session_id_request_builder()));
  client = NUVEX_TRY(std::move(client).with_header("HTTP-Referer", kReferer));
  client = NUVEX_TRY(std::move(client).with_header("X-Title", "nuvex"));
  client = NUVEX_TRY(std::move(client).with_header("X-OpenRouter-Categories", "cli-agent,productivity"));
  return std::make_shared<OpenRouterProvider>(std::move(client), std::move(parameters),
                                              &session_context::current_session_id);
}

}  // namespace nuvex::providers
