#include "providers/databricks_auth.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "net/loopback_host.hpp"
#include "net/url.hpp"
#include "provider_types/provider_error.hpp"
#include "providers/workspace_oauth/workspace_oauth.hpp"
#include "store/config/instance_id.hpp"

namespace nuvex::providers {

namespace {

constexpr const char* kHostKey = "DATABRICKS_HOST";
constexpr const char* kTokenKey = "DATABRICKS_TOKEN";

std::optional<std::uint64_t> whole_number(const base::Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < 0) return std::nullopt;
    return static_cast<std::uint64_t>(n);
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // 2^64 itself is out of range; every double below it that is whole fits.
    if (!std::isfinite(d) || d < 0 || d != std::floor(d) || d >= 18446744073709551616.0) return std::nullopt;
    return static_cast<std::uint64_t>(d);
  }
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return out;
}

std::optional<double> any_number(const base::Json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  double out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return out;
}

std::uint64_t integer_setting(const config::Config& config, std::string_view key, std::uint64_t fallback) {
  auto value = config.get_param<base::Json>(key);
  if (!value) return fallback;
  return whole_number(*value).value_or(fallback);
}

}  // namespace

DatabricksAuth DatabricksAuth::oauth(std::string host) {
  return DatabricksAuth{OAuth{std::move(host), "databricks-cli", "http://localhost", {"all-apis", "offline_access"}}};
}

base::Result<std::pair<std::string, std::string>> DatabricksAuthProvider::get_auth_header(
    const base::CancellationToken& token) {
  if (const auto* oauth = std::get_if<DatabricksAuth::OAuth>(&auth_.mode)) {
    if (!oauth_token_provider_) return base::fail("Databricks OAuth token provider is not configured");
    auto access = NUVEX_TRY(oauth_token_provider_(oauth->host, oauth->client_id, oauth->redirect_url, oauth->scopes, token));
    return std::pair<std::string, std::string>{"Authorization", "Bearer " + access};
  }
  std::optional<std::string> found = cache_->get();
  if (!found && token_resolver_) found = token_resolver_();
  std::string bearer = found ? std::move(*found) : std::get<DatabricksAuth::Token>(auth_.mode).token;
  cache_->set(bearer);
  return std::pair<std::string, std::string>{"Authorization", "Bearer " + bearer};
}

base::Result<void> DatabricksAuthProvider::refresh_credentials(const base::CancellationToken&) {
  return base::fail("credential refresh not supported");
}

base::Result<std::string> databricks_def::load_host(const config::Config& config) {
  auto host = config.get_param<std::string>(kHostKey);
  if (!host) {
    auto secret = config.get_secret<std::string>(kHostKey);
    if (!secret) {
      return std::unexpected(
          config::ConfigError::not_found("Did not find DATABRICKS_HOST in either config file or keyring").into_error());
    }
    host = std::move(*secret);
  }
  // Only an http URL to another machine is refused; anything else that is
  // no URL fails when its first request is built.
  if (auto url = net::Url::parse(*host); url && url->scheme() == "http") {
    const auto name = url->host();
    if (!name || !net::is_loopback_host(*name)) {
      return base::fail(fmt::format("{} must use HTTPS unless it targets loopback", kHostKey));
    }
  }
  return std::move(*host);
}

provider_types::retry::RetryConfig databricks_def::load_retry_config(const config::Config& config) {
  provider_types::retry::RetryConfig out;
  out.max_retries = integer_setting(config, "DATABRICKS_MAX_RETRIES", 3);
  out.initial_retry_interval_ms = integer_setting(config, "DATABRICKS_INITIAL_RETRY_INTERVAL_MS", 1000);
  out.max_retry_interval_ms = integer_setting(config, "DATABRICKS_MAX_RETRY_INTERVAL_MS", 30000);
  out.backoff_multiplier = 2.0;
  if (auto value = config.get_param<base::Json>("DATABRICKS_BACKOFF_MULTIPLIER")) {
    out.backoff_multiplier = any_number(*value).value_or(2.0);
  }
  // A refused request is retried like the other retryable kinds.
  out.request_failed_is_final = false;
  return out;
}

std::optional<std::string> databricks_def::resolve_instance_id(const config::Config& config) {
  auto on = config.get_param<bool>("NUVEX_DATABRICKS_CLIENT_REQUEST_ID");
  if (!on || !*on) return std::nullopt;
  return config::instance_id::instance_id();
}

DatabricksAuth databricks_def::choose_auth(const config::Config& config, const std::string& host) {
  if (auto token = config.get_secret<std::string>(kTokenKey)) return DatabricksAuth{DatabricksAuth::Token{std::move(*token)}};
  return DatabricksAuth::oauth(host);
}

std::optional<std::string> databricks_def::token_resolver() {
  auto token = config::Config::global().get_secret<std::string>(kTokenKey);
  if (!token) return std::nullopt;
  return std::move(*token);
}

void databricks_def::refresh_hook() { config::Config::global().invalidate_secrets_cache(); }

base::Result<std::string> databricks_def::oauth_token_provider(const std::string& host, const std::string& client_id,
                                                               const std::string& redirect_url,
                                                               const std::vector<std::string>& scopes,
                                                               const base::CancellationToken& token) {
  auto access = workspace_oauth::get_oauth_token(host, client_id, redirect_url, scopes, token);
  if (!access && access.error().find<workspace_oauth::SignInRequired>()) {
    return std::unexpected(provider_types::ProviderError::authentication(
                               "Databricks is not signed in. Run `nuvex configure` to sign in, then try again.")
                               .into_error());
  }
  return access;
}

}  // namespace nuvex::providers
