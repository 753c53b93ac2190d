#include "providers/github_copilot_auth.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/ascii.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/private_file.hpp"
#include "base/record_codec.hpp"
#include "base/time.hpp"
#include "base/time_codec.hpp"
#include "net/http_status.hpp"
#include "net/loopback_host.hpp"
#include "net/url.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "providers/hosted.hpp"
#include "providers/oauth_device_flow.hpp"
#include "providers/utils.hpp"

namespace nuvex::providers::github_copilot {

namespace {

using base::Json;
using provider_types::ProviderError;
namespace codec = base::codec;

constexpr std::string_view kLogTarget = "nuvex::providers::github_copilot";
constexpr std::string_view kTokenPath = "/copilot_internal/v2/token";
constexpr int kExchangeAttempts = 3;
constexpr int kRequestAttempts = 2;

// The members no table names, in the order they came; the named ones have
// already been read out of the object.
template <std::size_t N>
Json others(Json& v, const std::array<std::string_view, N>& named) {
  Json extra = Json::object();
  for (auto& [k, m] : v.get_ref<Json::object_t&>())
    if (std::ranges::find(named, k) == named.end()) extra.get_ref<Json::object_t&>().emplace_back(k, std::move(m));
  return extra;
}

constexpr std::array<std::string_view, 1> kEndpointKeys{"api"};
constexpr std::array<std::string_view, 4> kInfoKeys{"token", "expires_at", "refresh_in", "endpoints"};

base::Result<Json> endpoint_others(Json& v) { return others(v, kEndpointKeys); }
base::Result<Json> info_others(Json& v) { return others(v, kInfoKeys); }

base::Result<std::chrono::system_clock::time_point> read_instant(Json& v) {
  if (!v.is_string()) return std::unexpected(base::invalid_type(v, "an RFC 3339 date and time"));
  return base::parse_rfc3339_clamped(v.get_ref<const std::string&>());
}

}  // namespace

constexpr auto kEndpointFields =
    codec::record<CopilotTokenEndpoints>("CopilotTokenEndpoints", codec::required("api", &CopilotTokenEndpoints::api),
                                         codec::flatten(&CopilotTokenEndpoints::extra).via(endpoint_others))
        .objects_only();

Json to_json(const CopilotTokenEndpoints& e) { return codec::write(kEndpointFields, e); }
base::Result<CopilotTokenEndpoints> from_json(Json& v, base::Tag<CopilotTokenEndpoints>) {
  return codec::read(kEndpointFields, v);
}

constexpr auto kInfoFields =
    codec::record<CopilotTokenInfo>("CopilotTokenInfo", codec::required("token", &CopilotTokenInfo::token),
                                    codec::required("expires_at", &CopilotTokenInfo::expires_at),
                                    codec::required("refresh_in", &CopilotTokenInfo::refresh_in),
                                    codec::required("endpoints", &CopilotTokenInfo::endpoints),
                                    codec::flatten(&CopilotTokenInfo::extra).via(info_others))
        .objects_only();

Json to_json(const CopilotTokenInfo& info) { return codec::write(kInfoFields, info); }
base::Result<CopilotTokenInfo> from_json(Json& v, base::Tag<CopilotTokenInfo>) { return codec::read(kInfoFields, v); }

// Written in this order; "info" is read with the exchange reply's table.
Json to_json(const CopilotState& state) {
  Json out = Json::object();
  out["expires_at"] = base::format_rfc3339_exact(state.expires_at);
  out["info"] = to_json(state.info);
  return out;
}

base::Result<CopilotState> from_json(Json& v, base::Tag<CopilotState>) {
  if (!v.is_object()) return std::unexpected(codec::not_a_struct(v, "CopilotState"));
  auto expires = v.find("expires_at");
  if (expires == v.end()) return std::unexpected(base::missing_field("expires_at"));
  auto info = v.find("info");
  if (info == v.end()) return std::unexpected(base::missing_field("info"));
  CopilotState out;
  out.expires_at = NUVEX_TRY(read_instant(*expires));
  out.info = NUVEX_TRY(from_json(*info, base::Tag<CopilotTokenInfo>{}));
  return out;
}

base::Result<CopilotTokenInfo> read_token_info(std::string_view text) {
  return base::read_json_text<CopilotTokenInfo>(text);
}
base::Result<CopilotState> read_state(std::string_view text) { return base::read_json_text<CopilotState>(text); }

CopilotState state_from_reply(CopilotTokenInfo info, std::chrono::system_clock::time_point now) {
  const auto seconds = std::clamp<std::int64_t>(info.refresh_in, 0, kLongestRefreshIn);
  return {.expires_at = now + std::chrono::seconds(seconds), .info = std::move(info)};
}

std::string normalize_host(std::string_view host) {
  while (host.ends_with('/')) host.remove_suffix(1);
  if (host.starts_with("https://")) host.remove_prefix(8);
  return std::string(host);
}

namespace {

// The host of "host[:port]" as a URL would hold it.
std::optional<std::string> host_of(std::string_view authority, std::string_view scheme) {
  auto url = net::Url::parse(std::string(scheme) + "://" + std::string(authority));
  if (!url) return std::nullopt;
  return url->host();
}

bool is_address(std::string_view host) {
  if (host.starts_with('[')) return true;
  return !host.empty() && std::ranges::all_of(host, [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

bool loopback_http(std::string_view url) {
  auto parsed = net::Url::parse(url);
  return parsed && parsed->scheme() == "http" && parsed->host() && net::is_loopback_host(*parsed->host());
}

}  // namespace

base::Result<GithubCopilotUrls> GithubCopilotUrls::create(std::string_view normalized_host,
                                                          std::optional<std::string> token_url) {
  if (normalized_host == kDefaultHost) {
    const std::string base = "https://" + std::string(kDefaultHost);
    return GithubCopilotUrls{base + "/login/device/code", base + "/login/oauth/access_token",
                             "https://api." + std::string(kDefaultHost) + std::string(kTokenPath)};
  }
  std::string base;
  std::string copilot_token_url;
  if (normalized_host.starts_with("http://")) {
    base = std::string(normalized_host);
    if (!loopback_http(base)) return base::fail("GitHub Copilot host must use HTTPS unless it targets loopback");
    copilot_token_url = base + std::string(kTokenPath);
  } else {
    const auto host = host_of(normalized_host, "https");
    if (normalized_host.find("://") != std::string_view::npos || !host)
      return base::fail("GitHub Copilot host must use HTTPS unless it targets loopback");
    base = "https://" + std::string(normalized_host);
    const bool named = !is_address(*host) && base::ascii_lower(*host) != "localhost";
    copilot_token_url = (named ? "https://api." + std::string(normalized_host) : base) + std::string(kTokenPath);
  }
  if (token_url) {
    std::string_view trimmed = *token_url;
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    auto parsed = net::Url::parse(trimmed);
    if (!parsed || !parsed->host() || (parsed->scheme() != "https" && !loopback_http(trimmed)))
      return base::fail("GitHub Copilot token URL must use HTTPS unless it targets loopback");
    copilot_token_url = std::string(trimmed);
  }
  return GithubCopilotUrls{base + "/login/device/code", base + "/login/oauth/access_token",
                           std::move(copilot_token_url)};
}

DiskCache::DiskCache(std::string_view normalized_host) {
  std::string folder(normalized_host);
  if (folder == kDefaultHost) {
    path_ = config_file("githubcopilot/info.json");
    return;
  }
  std::ranges::replace(folder, '/', '.');
  std::ranges::replace(folder, ':', '.');
  path_ = config_file(std::filesystem::path("githubcopilot") / folder / "info.json");
}

std::optional<CopilotState> DiskCache::load() const {
  auto text = base::read_file(path_);
  if (!text) return std::nullopt;
  auto state = read_state(*text);
  if (!state) return std::nullopt;
  return std::move(*state);
}

base::Result<void> DiskCache::save(const CopilotState& state) const {
  return base::write_private_file(path_, base::to_compact(to_json(state)));
}

base::Result<void> DiskCache::clear() const { return remove_file_if_present(path_); }

ProviderResult<bool> validate_copilot_api_endpoint(std::string_view url) {
  auto parsed = net::Url::parse(url);
  if (!parsed || !parsed->host() || parsed->host()->empty())
    return std::unexpected(ProviderError::request_failed("Invalid GitHub Copilot API endpoint"));
  if (parsed->scheme() == "https") return true;
  if (parsed->scheme() == "http" && net::is_loopback_host(*parsed->host())) return false;
  return std::unexpected(
      ProviderError::request_failed("GitHub Copilot API endpoint must use HTTPS unless it targets loopback"));
}

net::Headers get_github_headers() {
  return {{"accept", "application/json"},
          {"content-type", "application/json"},
          {"user-agent", "GithubCopilot/1.155.0"},
          {"editor-version", "vscode/1.85.1"},
          {"editor-plugin-version", "copilot/1.155.0"}};
}

base::Result<CopilotSettings> CopilotSettings::from_config(const config::Config& config) {
  auto read = [&](const char* key) -> std::optional<std::string> {
    auto value = config.get_param<std::string>(key);
    if (!value || value->empty()) return std::nullopt;
    return std::move(*value);
  };
  CopilotSettings out;
  out.normalized_host = normalize_host(read("GITHUB_COPILOT_HOST").value_or(std::string(kDefaultHost)));
  out.client_id = read("GITHUB_COPILOT_CLIENT_ID").value_or(std::string(kDefaultClientId));
  out.urls = NUVEX_TRY(GithubCopilotUrls::create(out.normalized_host, read("GITHUB_COPILOT_TOKEN_URL")));
  return out;
}

CopilotCredentials::CopilotCredentials(CopilotSettings settings, std::optional<provider_types::TlsConfig> tls,
                                       const config::Config& config)
    : settings_(std::move(settings)), cache_(settings_.normalized_host), tls_(std::move(tls)), config_(&config) {}

ProviderResult<CopilotTokenInfo> CopilotCredentials::refresh_api_info(const std::string& github_token,
                                                                      const base::CancellationToken& token) const {
  net::HttpRequest request{.url = settings_.urls.copilot_token_url,
                           .headers = get_github_headers(),
                           .timeout = kExchangeTimeout,
                           .origin_bound_headers = {"authorization"}};
  request.headers.emplace_back("authorization", "bearer " + github_token);
  auto response = http_.send(request, token);
  if (!response) return std::unexpected(ProviderError::from_error(response.error()));
  if (response->status == 401 || response->status == 403)
    return std::unexpected(ProviderError::authentication(fmt::format(
        "GitHub Copilot token request failed ({} {})", response->status, net::reason_phrase(response->status))));
  if (auto ok = net::error_for_status(*response); !ok) return std::unexpected(ProviderError::from_error(ok.error()));
  // The body holds the token: it is noted, never shown.
  base::log::write(kLogTarget, base::log::Level::Trace, "copilot token exchange answered",
                   {{"bytes", std::to_string(response->body.size())}});
  auto info = read_token_info(response->body);
  if (!info) return std::unexpected(ProviderError::request_failed(info.error().message()));
  if (auto valid = validate_copilot_api_endpoint(info->endpoints.api); !valid)
    return std::unexpected(std::move(valid).error());
  return std::move(*info);
}

ProviderResult<std::string> CopilotCredentials::github_token() const {
  auto secret = config_->get_secret<std::string>("GITHUB_COPILOT_TOKEN");
  if (secret) return std::move(*secret);
  if (secret.error().kind() == config::ConfigError::Kind::NotFound)
    return std::unexpected(ProviderError::not_configured());
  return std::unexpected(ProviderError::execution_error(secret.error().display()));
}

ProviderResult<std::pair<std::string, std::string>> CopilotCredentials::get_api_info(
    const base::CancellationToken& token) const {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::system_clock::now();
  if (state_ && state_->expires_at > now) {
    if (auto valid = validate_copilot_api_endpoint(state_->info.endpoints.api); !valid)
      return std::unexpected(std::move(valid).error());
    return std::pair{state_->info.token, state_->info.endpoints.api};
  }
  if (auto stored = cache_.load(); stored && stored->expires_at > now) {
    if (auto valid = validate_copilot_api_endpoint(stored->info.endpoints.api); !valid)
      return std::unexpected(std::move(valid).error());
    state_ = std::move(*stored);
    return std::pair{state_->info.token, state_->info.endpoints.api};
  }
  const std::string github = NUVEX_TRY(github_token());
  std::optional<ProviderError> last;
  std::optional<CopilotTokenInfo> info;
  for (int attempt = 1; attempt <= kExchangeAttempts && !info; ++attempt) {
    base::log::write(kLogTarget, base::log::Level::Trace, fmt::format("attempt {} to refresh api info", attempt));
    auto got = refresh_api_info(github, token);
    if (got) {
      info = std::move(*got);
      break;
    }
    if (got.error().kind() == ProviderError::Kind::Authentication || token.is_cancelled())
      return std::unexpected(std::move(got).error());
    base::log::write(kLogTarget, base::log::Level::Warn, "failed to refresh api info: " + got.error().display());
    last = std::move(got).error();
  }
  if (!info) return std::unexpected(std::move(*last));
  CopilotState fresh = state_from_reply(std::move(*info), std::chrono::system_clock::now());
  if (auto saved = cache_.save(fresh); !saved) return std::unexpected(ProviderError::from_error(saved.error()));
  state_ = std::move(fresh);
  return std::pair{state_->info.token, state_->info.endpoints.api};
}

ProviderResult<void> CopilotCredentials::invalidate_token(const std::string& rejected) const {
  std::lock_guard lock(mu_);
  if (state_ && state_->info.token != rejected) return {};
  if (auto stored = cache_.load();
      stored && stored->info.token != rejected && stored->expires_at > std::chrono::system_clock::now()) {
    state_ = std::move(*stored);
    return {};
  }
  if (auto cleared = cache_.clear(); !cleared) return std::unexpected(ProviderError::from_error(cleared.error()));
  state_.reset();
  return {};
}

ProviderResult<ApiClient> CopilotCredentials::authenticated_api_client(const std::string& copilot_token,
                                                                       const std::string& api_url,
                                                                       HeaderMap headers) const {
  const bool https = NUVEX_TRY(validate_copilot_api_endpoint(api_url));
  auto built = [&]() -> base::Result<ApiClient> {
    auto client = NUVEX_TRY(ApiClient::with_timeout_and_tls(api_url, {AuthMethod::BearerToken{copilot_token}},
                                                            kDefaultApiTimeout, tls_));
    client = std::move(client).with_request_builder(session_id_hook(session_context::session_id_request_builder()));
    client = NUVEX_TRY(std::move(client).with_headers(std::move(headers)));
    return https ? std::move(client).with_https_only() : std::move(client).with_loopback_http_only();
  }();
  if (!built) return std::unexpected(ProviderError::from_error(built.error()));
  return std::move(*built);
}

ProviderResult<net::StreamingResponse> CopilotCredentials::request_with_token_retry(
    const HeaderMap& headers, const ApiOperation& operation, const base::CancellationToken& token) const {
  for (int attempt = 1;; ++attempt) {
    auto [copilot_token, api_url] = NUVEX_TRY(get_api_info(token));
    auto client = NUVEX_TRY(authenticated_api_client(copilot_token, api_url, headers));
    auto response = operation(client);
    if (!response) return std::unexpected(ProviderError::from_error(response.error()));
    if (response->status != 401 && response->status != 403) return std::move(*response);
    NUVEX_TRY(invalidate_token(copilot_token));
    if (attempt == kRequestAttempts) return std::move(*response);
  }
}

ProviderResult<void> CopilotCredentials::configure_oauth(const base::CancellationToken& token) const {
  if (auto existing = config_->get_secret<std::string>("GITHUB_COPILOT_TOKEN")) {
    if (refresh_api_info(*existing, token)) return {};
    base::log::write(kLogTarget, base::log::Level::Debug, "Existing token is invalid, starting OAuth flow");
  }
  return login(token);
}

ProviderResult<void> CopilotCredentials::login(const base::CancellationToken& token) const {
  const oauth_device_flow::DeviceFlowConfig flow{.headers = get_github_headers(),
                                                 .token_url = settings_.urls.access_token_url,
                                                 .client_id = settings_.client_id,
                                                 .device_auth_url = settings_.urls.device_code_url,
                                                 .scope = "read:user",
                                                 .json_body = true};
  auto tokens = oauth_device_flow::run_device_flow(http_, flow, token);
  if (!tokens) return std::unexpected(ProviderError::authentication("OAuth flow failed: " + tokens.error().full_message()));
  if (auto stored = config_->set_secret("GITHUB_COPILOT_TOKEN", tokens->access_token);
      !stored && stored.error().kind() != config::ConfigError::Kind::FallbackToFileStorage)
    return std::unexpected(ProviderError::execution_error("Failed to save token: " + stored.error().display()));
  return {};
}

}  // namespace nuvex::providers::github_copilot
