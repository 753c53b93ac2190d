#include "providers/azure_auth.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/process.hpp"
#include "base/process_failure.hpp"
#include "base/utf8.hpp"
#include "providers/cli_child.hpp"

namespace nuvex::providers {

namespace {

constexpr std::int64_t kExpiryMargin = 30;
// The token is a few kilobytes; anything far past that is not the tool.
constexpr std::size_t kOutputLimit = std::size_t{1} << 20;

base::Error exchange_failed(std::string_view message) {
  return base::Error(fmt::format("Token exchange failed: {}", message));
}

}  // namespace

base::Result<azure_auth::TokenResponse> azure_auth::parse_token_response(std::string_view output) {
  const auto invalid = [](std::string_view why) {
    return std::unexpected(base::Error(fmt::format("Invalid token response: {}", why)));
  };
  auto document = base::parse_json(output);
  if (!document) return invalid(document.error().message());
  if (!document->is_object()) return invalid("expected an object");
  TokenResponse out;
  const auto text = [&](const char* key, std::string& into) -> bool {
    auto it = document->find(key);
    if (it == document->end() || !it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  if (!text("accessToken", out.access_token)) return invalid("missing or non-text field \"accessToken\"");
  if (!text("tokenType", out.token_type)) return invalid("missing or non-text field \"tokenType\"");
  auto expires = document->find("expires_on");
  if (expires == document->end() || !expires->is_number_unsigned()) {
    return invalid("missing or non-integer field \"expires_on\"");
  }
  out.expires_on = expires->get<std::uint64_t>();
  return out;
}

std::int64_t azure_auth::usable_lifetime(std::uint64_t expires_on, std::int64_t now_unix) {
  const auto expiry = static_cast<std::int64_t>(std::min<std::uint64_t>(expires_on, INT64_MAX));
  const std::int64_t left = expiry > now_unix ? expiry - now_unix : 0;
  return std::max<std::int64_t>(0, left - kExpiryMargin);
}

AzureAuth AzureAuth::create(std::optional<std::string> api_key, std::optional<std::string> bearer_token,
                            std::string resource, AzureCliOptions cli) {
  AzureCredentials credentials{AzureCredentials::DefaultCredential{}};
  if (bearer_token) {
    credentials.value = AzureCredentials::BearerToken{std::move(*bearer_token)};
  } else if (api_key) {
    credentials.value = AzureCredentials::ApiKey{std::move(*api_key)};
  }
  return AzureAuth(std::move(credentials), std::move(resource), cli);
}

base::Result<AzureToken> AzureAuth::get_token(const base::CancellationToken& token) const {
  if (const auto* key = std::get_if<AzureCredentials::ApiKey>(&credentials_.value)) {
    return AzureToken{"Bearer", key->key};
  }
  if (const auto* given = std::get_if<AzureCredentials::BearerToken>(&credentials_.value)) {
    return AzureToken{"Bearer", given->token};
  }
  return default_credential_token(token);
}

void AzureAuth::invalidate_token() const {
  std::unique_lock write(cache_->mutex);
  cache_->cached.reset();
}

base::Result<AzureToken> AzureAuth::default_credential_token(const base::CancellationToken& token) const {
  {
    std::shared_lock read(cache_->mutex);
    if (cache_->cached && base::Clock::now() < cache_->cached->expires_at) return cache_->cached->token;
  }
  // Whoever waited here behind a run finds its token without a run of its
  // own; the run is bounded, so the lock is too.
  std::unique_lock write(cache_->mutex);
  if (cache_->cached && base::Clock::now() < cache_->cached->expires_at) return cache_->cached->token;
  auto fetched = run_cli(token);
  if (!fetched) return std::unexpected(exchange_failed(fetched.error().message()));
  cache_->cached = *fetched;
  return fetched->token;
}

base::Result<AzureAuth::Cached> AzureAuth::run_cli(const base::CancellationToken& token) const {
  auto secrets = cli::installed_secret_names();
  if (!secrets) return base::fail("Failed to execute Azure CLI: the list of secret variables is not available");
  base::ProcessSpec spec;
  spec.program = "az";
  spec.args = {"account", "get-access-token", "--resource", resource_};
  // The tool gets none of the keys this program holds in its environment.
  spec.env_remove = std::move(*secrets);
  spec.output_limit = kOutputLimit;
  spec.stderr_mode = base::OutputMode::Tail;
  spec.timeout = cli_.timeout;
  auto run = base::run_process(spec, token);
  if (!run) {
    const auto* kind = run.error().find<base::ProcessFailure>();
    if (kind && *kind == base::ProcessFailure::TimedOut) {
      return base::fail(fmt::format("Failed to execute Azure CLI: timed out after {}s", cli_.timeout.count()));
    }
    return base::fail(fmt::format("Failed to execute Azure CLI: {}", run.error().message()));
  }
  if (!run->status.success()) return base::fail(base::to_valid_utf8(run->stderr_data));
  auto parsed = NUVEX_TRY(azure_auth::parse_token_response(run->stdout_data));
  const auto started = base::Clock::now();
  const auto now_unix =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto lifetime = std::chrono::seconds(azure_auth::usable_lifetime(parsed.expires_on, now_unix));
  return Cached{AzureToken{std::move(parsed.token_type), std::move(parsed.access_token)}, started + lifetime};
}

base::Result<std::pair<std::string, std::string>> AzureAuthProvider::get_auth_header(
    const base::CancellationToken& token) {
  auto got = auth_.get_token(token);
  if (!got) return base::fail(fmt::format("Failed to get authentication token: {}", got.error().message()));
  if (auth_.credentials().is_api_key()) return std::pair<std::string, std::string>{"api-key", got->token_value};
  return std::pair<std::string, std::string>{"Authorization", "Bearer " + got->token_value};
}

base::Result<void> AzureAuthProvider::refresh_credentials(const base::CancellationToken&) {
  return base::fail("credential refresh not supported");
}

}  // namespace nuvex::providers
