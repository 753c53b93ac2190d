#include "providers/kimi_code_auth.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/private_file.hpp"
#include "base/time.hpp"
#include "base/time_codec.hpp"
#include "base/uuid.hpp"
#include "net/http_error.hpp"
#include "providers/hosted.hpp"
#include "providers/host_rule.hpp"
#include "providers/utils.hpp"

#ifndef NUVEX_KIMI_CODE_CLIENT_ID
#define NUVEX_KIMI_CODE_CLIENT_ID ""
#endif

namespace nuvex::providers::kimicode {

namespace {

using base::Json;
using provider_types::ProviderError;
using provider_types::ProviderResult;
namespace dflow = oauth_device_flow;

constexpr std::string_view kLogTarget = "nuvex::providers::kimicode";
constexpr const char* kDefaultAuthHost = "https://auth.kimi.com";

void log(base::log::Level level, std::string message) { base::log::write(kLogTarget, level, std::move(message)); }

bool header_value_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E) || c >= 0x80; }

bool acceptable_device_id(std::string_view id) {
  return !id.empty() && std::ranges::all_of(id, [](char c) { return header_value_byte(static_cast<unsigned char>(c)); });
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string new_device_id() {
  std::string id = base::uuid_v4();
  std::erase(id, '-');
  return id;
}

}  // namespace

std::string to_file_text(const KimiToken& token) {
  Json record = Json::object();
  record["access_token"] = token.access_token;
  record["refresh_token"] = token.refresh_token;
  record["expires_at"] = base::format_rfc3339_exact(token.expires_at);
  return record.dump();
}

base::Result<KimiToken> from_file_text(std::string_view text) {
  auto parsed = base::parse_json(text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  if (!parsed->is_object()) return base::fail("expected a JSON object");
  auto text_member = [&](const char* key) -> base::Result<std::string> {
    auto it = parsed->find(key);
    if (it == parsed->end()) return base::fail(fmt::format("missing field `{}`", key));
    if (!it->is_string()) return base::fail(fmt::format("invalid type for `{}`: expected a string", key));
    return it->get<std::string>();
  };
  KimiToken token;
  token.access_token = NUVEX_TRY(text_member("access_token"));
  token.refresh_token = NUVEX_TRY(text_member("refresh_token"));
  const std::string expires = NUVEX_TRY(text_member("expires_at"));
  token.expires_at = NUVEX_TRY(base::parse_rfc3339_clamped(expires));
  return token;
}

bool needs_refresh(std::chrono::system_clock::time_point expires_at, std::chrono::system_clock::time_point now) {
  return expires_at - now <= kRefreshMargin;
}

KimiToken tokens_to_kimi(const dflow::DeviceFlowTokens& tokens, const std::optional<std::string>& previous) {
  KimiToken token;
  token.access_token = tokens.access_token;
  token.refresh_token = tokens.refresh_token ? *tokens.refresh_token : previous.value_or(std::string());
  token.expires_at = tokens.expires_at ? *tokens.expires_at : std::chrono::system_clock::now() + kDefaultLifetime;
  return token;
}

ProviderError kimi_refresh_error(const base::Error& error) {
  const std::string& message = error.message();
  std::optional<int> status;
  if (const auto* refused = error.find<dflow::DeviceFlowTokenRefreshError>()) {
    if (refused->error && *refused->error == "invalid_grant") return ProviderError::authentication(message);
    status = refused->status;
  } else if (const auto* http = error.find<net::HttpError>()) {
    status = http->status;
  }
  if (!status) return ProviderError::from_error(error);
  if (*status == 429) return ProviderError::rate_limit_exceeded(message);
  if (*status >= 500 && *status <= 599) return ProviderError::server_error(message);
  return ProviderError::request_failed(message);
}

TokenCache::TokenCache() : path_(config_file("kimicode/token.json")) {}

std::optional<KimiToken> TokenCache::load() const {
  auto text = base::read_file(path_);
  if (!text) return std::nullopt;
  auto token = from_file_text(*text);
  if (!token) {
    log(base::log::Level::Warn, fmt::format("kimicode token cache at {} is corrupted ({}); ignoring and re-authenticating",
                                            base::quoted_path(path_), token.error().message()));
    return std::nullopt;
  }
  return std::move(*token);
}

base::Result<void> TokenCache::save(const KimiToken& token) const {
  // One rename, so a reader in another process never sees half a file.
  return base::write_private_file(path_, to_file_text(token));
}

base::Result<void> TokenCache::clear() const { return remove_file_if_present(path_); }

bool has_configured_token() {
  auto text = base::read_file(config_file("kimicode/token.json"));
  return text && from_file_text(*text).has_value();
}

std::filesystem::path device_id_path() { return config_file("kimicode/device_id"); }

base::Result<std::string> get_or_create_device_id(const std::filesystem::path& path) {
  if (auto text = base::read_file(path)) {
    const std::string_view id = trim(*text);
    if (acceptable_device_id(id)) return std::string(id);
    log(base::log::Level::Warn, fmt::format("kimicode device_id at {} is invalid; regenerating", base::quoted_path(path)));
  }
  std::string id = new_device_id();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return base::fail(fmt::format("failed to create {}: {}", base::quoted_path(path.parent_path()), ec.message()));
  NUVEX_TRY(base::write_file_atomically(path, id, base::FileMode::UmaskDefault));
  return id;
}

net::Headers kimi_headers(std::string_view device_id) {
  net::Headers headers{{"X-Msh-Platform", "kimi_cli"}, {"X-Msh-Version", "0.1.0"}};
  if (acceptable_device_id(device_id)) headers.emplace_back("X-Msh-Device-Id", std::string(device_id));
  return headers;
}

base::Result<KimiLoginSettings> KimiLoginSettings::from_config() {
  const auto settings = ProviderSettings::global();
  KimiLoginSettings out;
  out.auth_origin = settings.param("KIMI_CODE_AUTH_HOST").value_or(kDefaultAuthHost);
  while (out.auth_origin.ends_with('/')) out.auth_origin.pop_back();
  NUVEX_TRY(require_https_unless_loopback(out.auth_origin, "KIMI_CODE_AUTH_HOST"));
  out.client_id = settings.param("KIMI_CODE_CLIENT_ID").value_or(NUVEX_KIMI_CODE_CLIENT_ID);
  return out;
}

dflow::DeviceFlowConfig KimiCredentials::flow_config(bool with_device_endpoint) const {
  dflow::DeviceFlowConfig config;
  config.headers = kimi_headers(device_id_);
  config.token_url = settings_.token_url();
  config.client_id = settings_.client_id;
  if (with_device_endpoint) config.device_auth_url = settings_.device_authorization_url();
  config.json_body = false;
  return config;
}

ProviderResult<std::string> KimiCredentials::get_access_token(const base::CancellationToken& token) const {
  auto record = NUVEX_TRY(ensure_token(token));
  return std::move(record.access_token);
}

ProviderResult<KimiToken> KimiCredentials::ensure_token(const base::CancellationToken& token) const {
  // Held across the refresh: concurrent requests of this instance wait for
  // one renewal and then share its result.
  std::lock_guard lock(mutex_);
  std::optional<KimiToken> current = cached_;
  if (!current) current = cache_.load();
  if (!current) return std::unexpected(ProviderError::not_configured());
  auto fresh = use_or_refresh(std::move(*current), token);
  if (fresh) cached_ = *fresh;
  return fresh;
}

base::Result<KimiToken> KimiCredentials::do_refresh_token(const KimiToken& current,
                                                          const base::CancellationToken& token) const {
  auto tokens = NUVEX_TRY(dflow::refresh_device_flow_token(client_, flow_config(false), current.refresh_token, token));
  return tokens_to_kimi(tokens, current.refresh_token);
}

ProviderResult<KimiToken> KimiCredentials::use_or_refresh(KimiToken current,
                                                          const base::CancellationToken& token) const {
  bool reread = false;
  for (;;) {
    if (!needs_refresh(current.expires_at, std::chrono::system_clock::now())) return current;
    auto refreshed = do_refresh_token(current, token);
    if (refreshed) {
      log(base::log::Level::Debug, "kimicode: token refreshed");
      if (auto saved = cache_.save(*refreshed); !saved)
        log(base::log::Level::Warn, "failed to persist refreshed kimicode token: " + saved.error().message());
      return std::move(*refreshed);
    }
    log(base::log::Level::Debug, "kimicode: token refresh failed: " + refreshed.error().message());
    if (!reread) {
      reread = true;
      // Another instance or process may have refreshed (and rotated the
      // refresh token) meanwhile.
      if (auto on_disk = cache_.load(); on_disk && *on_disk != current) {
        current = std::move(*on_disk);
        continue;
      }
    }
    if (std::chrono::system_clock::now() < current.expires_at) {
      log(base::log::Level::Debug, "kimicode: falling back to still-unexpired token");
      return current;
    }
    return std::unexpected(kimi_refresh_error(refreshed.error()));
  }
}

ProviderResult<void> KimiCredentials::device_flow_login(const base::CancellationToken& token) const {
  auto existing = ensure_token(token);
  if (existing) return {};
  const auto kind = existing.error().kind();
  if (kind != ProviderError::Kind::NotConfigured && kind != ProviderError::Kind::Authentication)
    return std::unexpected(std::move(existing).error());
  if (settings_.client_id.empty())
    return std::unexpected(
        ProviderError::authentication("Kimi Code sign-in is not set up in this build: set KIMI_CODE_CLIENT_ID"));
  auto tokens = dflow::run_device_flow(client_, flow_config(true), token);
  if (!tokens) return std::unexpected(ProviderError::authentication("OAuth flow failed: " + tokens.error().full_message()));
  KimiToken record = tokens_to_kimi(*tokens, std::nullopt);
  if (auto saved = cache_.save(record); !saved)
    return std::unexpected(ProviderError::authentication("Failed to save OAuth token: " + saved.error().message()));
  std::lock_guard lock(mutex_);
  cached_ = std::move(record);
  return {};
}

}  // namespace nuvex::providers::kimicode
