#include "providers/muse_code_auth.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/private_file.hpp"
#include "base/time.hpp"
#include "base/time_codec.hpp"
#include "base/utf8.hpp"
#include "net/http_error.hpp"
#include "net/http_status.hpp"
#include "platform/keyring.hpp"
#include "providers/host_rule.hpp"
#include "providers/hosted.hpp"
#include "providers/utils.hpp"

#ifndef NUVEX_MUSE_CODE_CLIENT_ID
#define NUVEX_MUSE_CODE_CLIENT_ID ""
#endif

namespace nuvex::providers::muse_code_def {

namespace {

namespace fs = std::filesystem;
using base::Json;
using provider_types::ProviderError;
using provider_types::ProviderResult;
using Clock = std::chrono::system_clock;

constexpr std::string_view kLogTarget = "nuvex::providers::muse_code";
constexpr const char* kDefaultHost = "https://api.muse.meta.com";
constexpr const char* kDefaultAuthHost = "https://auth.meta.com";
// The keychain item the muse tool keeps its credential in (account "meta").
constexpr const char* kMuseKeychainService = "com.meta.muse";
constexpr const char* kUserAgent = "nuvex-muse-code";
constexpr const char* kRemovedMeanwhile = "Muse Code credential was removed during authentication";

std::string without_trailing_slashes(std::string text) {
  while (text.ends_with('/')) text.pop_back();
  return text;
}

// Absent or null: empty; any other non-text is a format error.
base::Result<std::string> text_or_empty(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::fail(fmt::format("invalid type for `{}`: expected a string", key));
  return it->get<std::string>();
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<MuseToken> keychain_token() {
  auto item = platform::keyring_backend()->open(kMuseKeychainService, "meta");
  if (!item) return std::nullopt;
  auto password = (*item)->get_password();
  if (!password) return std::nullopt;
  auto stored = base::parse_json(*password);
  if (!stored || !stored->is_object()) return std::nullopt;
  auto api_key = text_or_empty(*stored, "api_key");
  auto access_token = text_or_empty(*stored, "access_token");
  if (!api_key || !access_token || api_key->empty()) return std::nullopt;
  return MuseToken{std::move(*access_token), "", std::move(*api_key), Clock::now() + kMintedKeyLifetime};
}

fs::path muse_auth_file() {
  if (auto path = env_text("MUSE_AUTH_PATH"); path && !path->empty()) return *path;
  if (auto xdg = env_text("XDG_CONFIG_HOME"); xdg && !xdg->empty()) return fs::path(*xdg) / "muse/auth.json";
  return fs::path(env_text("HOME").value_or(".")) / ".config/muse/auth.json";
}

std::optional<MuseToken> auth_file_token() {
  auto text = base::read_file(muse_auth_file());
  if (!text) return std::nullopt;
  return read_muse_auth_file(*text, Clock::now());
}

bool usable_for_renewal_margin(const MuseToken& t, Clock::time_point now) {
  return !t.api_key.empty() && t.expires_at - now > kRenewalMargin;
}

// Only a refused session token signs the user out; a network fault, a rate
// limit or a server error leaves the credential for the next attempt.
bool signs_out(const ProviderError& error) { return error.kind() == ProviderError::Kind::Authentication; }

}  // namespace

std::string to_file_text(const MuseToken& token) {
  Json record = Json::object();
  record["access_token"] = token.access_token;
  record["refresh_token"] = token.refresh_token;
  record["api_key"] = token.api_key;
  record["expires_at"] = base::format_rfc3339_exact(token.expires_at);
  return record.dump();
}

base::Result<MuseToken> from_file_text(std::string_view text) {
  auto parsed = NUVEX_TRY(base::parse_json(text));
  if (!parsed.is_object()) return base::fail("expected a JSON object");
  auto access = parsed.find("access_token");
  if (access == parsed.end()) return base::fail("missing field `access_token`");
  if (!access->is_string()) return base::fail("invalid type for `access_token`: expected a string");
  auto expires = parsed.find("expires_at");
  if (expires == parsed.end()) return base::fail("missing field `expires_at`");
  if (!expires->is_string()) return base::fail("invalid type for `expires_at`: expected a string");
  MuseToken token;
  token.access_token = access->get<std::string>();
  token.refresh_token = NUVEX_TRY(text_or_empty(parsed, "refresh_token"));
  token.api_key = NUVEX_TRY(text_or_empty(parsed, "api_key"));
  token.expires_at = NUVEX_TRY(base::parse_rfc3339_clamped(expires->get_ref<const std::string&>()));
  return token;
}

std::atomic<std::uint64_t>& muse_token_generation() {
  static std::atomic<std::uint64_t> generation{0};
  return generation;
}

std::mutex& global_muse_refresh_mutex() {
  static std::mutex mutex;
  return mutex;
}

TokenCache::TokenCache() : path_(config_file("muse_code/token.json")) {}

std::optional<MuseToken> TokenCache::load() const {
  auto text = base::read_file(path_);
  if (!text) return std::nullopt;
  auto token = from_file_text(*text);
  if (!token) {
    base::log::write(kLogTarget, base::log::Level::Warn,
                     fmt::format("muse_code token cache at {} is corrupted ({}); ignoring", path_.string(),
                                 token.error().message()));
    return std::nullopt;
  }
  return std::move(*token);
}

base::Result<void> TokenCache::save(const MuseToken& token) const {
  return base::write_private_file(path_, to_file_text(token));
}

base::Result<void> TokenCache::clear() const {
  NUVEX_TRY(remove_file_if_present(path_));
  muse_token_generation().fetch_add(1);
  return {};
}

std::optional<MuseToken> read_muse_auth_file(std::string_view text, Clock::time_point now) {
  auto file = base::parse_json(text);
  if (!file || !file->is_object()) return std::nullopt;
  auto providers = file->find("providers");
  if (providers == file->end() || !providers->is_object()) return std::nullopt;
  auto meta = providers->find("meta");
  if (meta == providers->end() || !meta->is_object()) return std::nullopt;
  auto mechanism = meta->find("mechanism");
  if (mechanism == meta->end() || !mechanism->is_string() || *mechanism != "oauth") return std::nullopt;
  auto access_token = text_or_empty(*meta, "access_token");
  auto api_key = text_or_empty(*meta, "api_key");
  if (!access_token || !api_key || (access_token->empty() && api_key->empty())) return std::nullopt;
  Clock::time_point expires_at = now + kMintedKeyLifetime;
  if (auto stated = meta->find("expires_at"); stated != meta->end() && !stated->is_null()) {
    if (!stated->is_number()) return std::nullopt;
    const double seconds = std::trunc(stated->get<double>());
    // Beyond what the clock holds: as if none were given.
    constexpr double kLimit = 9.0e9;
    if (std::isfinite(seconds) && std::abs(seconds) < kLimit)
      expires_at = Clock::time_point(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
  }
  return MuseToken{std::move(*access_token), "", std::move(*api_key), expires_at};
}

std::optional<MuseToken> muse_cli_token() {
  // An explicit auth file path means the tool's keychain item is not used.
  if (!std::getenv("MUSE_AUTH_PATH"))
    if (auto token = keychain_token()) return token;
  return auth_file_token();
}

bool has_configured_token() { return TokenCache().load().has_value() || muse_cli_token().has_value(); }

ProviderError mint_error(int status, std::string_view body) {
  if (status == 401 || status == 403)
    return ProviderError::authentication(
        fmt::format("Meta session expired ({}). Sign in to Muse Code again. {}", status, body));
  std::string details = fmt::format("key mint failed ({}): {}", status, body);
  if (status == 429) return ProviderError::rate_limit_exceeded(std::move(details));
  if (status >= 500 && status <= 599) return ProviderError::server_error(std::move(details));
  return ProviderError::request_failed(std::move(details));
}

base::Result<MuseSettings> MuseSettings::from_config() {
  const auto settings = ProviderSettings::global();
  MuseSettings out;
  out.host = settings.param("MUSE_CODE_HOST").value_or(kDefaultHost);
  out.auth_host = settings.param("MUSE_CODE_AUTH_HOST").value_or(kDefaultAuthHost);
  out.client_id = settings.param("MUSE_CODE_CLIENT_ID").value_or(NUVEX_MUSE_CODE_CLIENT_ID);
  NUVEX_TRY(require_https_unless_loopback(out.host, "MUSE_CODE_HOST"));
  NUVEX_TRY(require_https_unless_loopback(out.auth_host, "MUSE_CODE_AUTH_HOST"));
  return out;
}

base::Result<std::string> MuseCodeAuth::mint_api_key(const std::string& session_token,
                                                     const base::CancellationToken& token) const {
  net::HttpRequest request;
  request.method = "POST";
  request.url = without_trailing_slashes(settings_.host) + "/muse-code/key";
  request.headers = {{"Accept", "application/json"},
                     {"User-Agent", kUserAgent},
                     {"x-api-version", "1.0.0"},
                     {"Authorization", "Bearer " + session_token},
                     {"Content-Type", "application/json"}};
  request.body = "{}";
  auto reply = NUVEX_TRY(client_.send(request, token));
  if (reply.status < 200 || reply.status > 299) {
    auto refused = mint_error(reply.status, base::to_valid_utf8(reply.body));
    return std::unexpected(refused.into_error());
  }
  auto parsed = NUVEX_TRY(base::parse_json(reply.body));
  if (!parsed.is_object()) return base::fail("mint response is not a JSON object");
  auto key = parsed.find("api_key");
  if (key == parsed.end() || key->is_null()) return base::fail("mint response missing api_key");
  if (!key->is_string()) return base::fail("invalid type for `api_key`: expected a string");
  if (key->get_ref<const std::string&>().empty()) return base::fail("mint response missing api_key");
  return key->get<std::string>();
}

ProviderResult<void> MuseCodeAuth::save_unless_cleaned(const MuseToken& token, std::uint64_t generation) const {
  std::lock_guard lock(global_muse_refresh_mutex());
  if (muse_token_generation().load() != generation)
    return std::unexpected(ProviderError::authentication(kRemovedMeanwhile));
  if (auto saved = cache_.save(token); !saved)
    return std::unexpected(
        ProviderError::authentication("Failed to save Muse Code credential: " + saved.error().message()));
  return {};
}

ProviderResult<MuseToken> MuseCodeAuth::use_or_refresh(MuseToken current, std::uint64_t generation,
                                                       const base::CancellationToken& token) const {
  const auto now = Clock::now();
  if (usable_for_renewal_margin(current, now)) return current;
  if (current.access_token.empty()) {
    if (!current.api_key.empty() && now < current.expires_at) return current;
    (void)cache_.clear();
    return std::unexpected(ProviderError::authentication("Meta session expired. Sign in to Muse Code again."));
  }
  {
    std::lock_guard lock(global_muse_refresh_mutex());
    if (muse_token_generation().load() != generation)
      return std::unexpected(ProviderError::authentication(kRemovedMeanwhile));
    // Another session or process may have minted a key meanwhile.
    if (auto on_disk = cache_.load(); on_disk && *on_disk != current && usable_for_renewal_margin(*on_disk, now))
      return std::move(*on_disk);
  }
  auto minted = mint_api_key(current.access_token, token);
  if (!minted) {
    const base::Error& cause = minted.error();
    ProviderError error = cause.find<ProviderError>() || cause.find<net::HttpError>()
                              ? ProviderError::from_error(cause)
                              : ProviderError::authentication("Failed to renew Muse API key: " + cause.message());
    if (cause.find<ProviderError>() && signs_out(error)) {
      std::lock_guard lock(global_muse_refresh_mutex());
      if (muse_token_generation().load() == generation) (void)cache_.clear();
      return std::unexpected(std::move(error));
    }
    // Kept: the key in hand serves until its own expiry.
    if (!current.api_key.empty() && Clock::now() < current.expires_at) {
      base::log::write(kLogTarget, base::log::Level::Warn,
                       "Muse API key renewal failed; using the current key until it expires: " + error.display());
      return current;
    }
    return std::unexpected(std::move(error));
  }
  MuseToken renewed{current.access_token, current.refresh_token, std::move(*minted), Clock::now() + kMintedKeyLifetime};
  NUVEX_TRY(save_unless_cleaned(renewed, generation));
  return renewed;
}

ProviderResult<MuseToken> MuseCodeAuth::ensure_api_key(MuseToken current, std::uint64_t generation,
                                                       const base::CancellationToken& token) const {
  if (!current.api_key.empty()) return current;
  if (current.access_token.empty()) return std::unexpected(ProviderError::not_configured());
  auto minted = mint_api_key(current.access_token, token);
  if (!minted) {
    const auto* refused = minted.error().find<ProviderError>();
    return std::unexpected(ProviderError::authentication(
        "Failed to mint Muse API key: " + (refused ? refused->display() : minted.error().message())));
  }
  current.api_key = std::move(*minted);
  NUVEX_TRY(save_unless_cleaned(current, generation));
  return current;
}

ProviderResult<MuseToken> MuseCodeAuth::get_valid_token(const base::CancellationToken& token) const {
  const std::uint64_t generation = muse_token_generation().load();
  if (auto stored = cache_.load()) {
    auto fresh = NUVEX_TRY(use_or_refresh(std::move(*stored), generation, token));
    return ensure_api_key(std::move(fresh), generation, token);
  }
  if (auto tool = muse_cli_token(); tool && Clock::now() < tool->expires_at)
    return ensure_api_key(std::move(*tool), generation, token);
  return std::unexpected(ProviderError::not_configured());
}

base::Result<MuseToken> MuseCodeAuth::device_flow_login(const base::CancellationToken& token) const {
  if (settings_.client_id.empty())
    return base::fail("Meta Muse Code sign-in is not set up in this build: set MUSE_CODE_CLIENT_ID");
  const std::string auth_host = without_trailing_slashes(settings_.auth_host);
  oauth_device_flow::DeviceFlowConfig config;
  config.headers = {{"Accept", "application/json"}, {"User-Agent", kUserAgent}};
  config.token_url = auth_host + "/oidc/device/token/";
  config.client_id = settings_.client_id;
  config.device_auth_url = auth_host + "/oidc/device/authorization/";
  config.json_body = false;
  auto tokens = NUVEX_TRY(oauth_device_flow::run_device_flow(client_, config, token));
  auto key = NUVEX_TRY(mint_api_key(tokens.access_token, token));
  return MuseToken{std::move(tokens.access_token), "", std::move(key), Clock::now() + kMintedKeyLifetime};
}

base::Result<std::pair<std::string, std::string>> SharedAuthProvider::get_auth_header(
    const base::CancellationToken& token) {
  auto valid = auth_->get_valid_token(token);
  if (!valid) return std::unexpected(valid.error().into_error());
  if (valid->api_key.empty())
    return std::unexpected(ProviderError::authentication("Muse Code API key is missing. Sign in again.").into_error());
  return std::pair<std::string, std::string>("Authorization", "Bearer " + valid->api_key);
}

}  // namespace nuvex::providers::muse_code_def
