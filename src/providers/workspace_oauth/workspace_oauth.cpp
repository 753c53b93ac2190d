#include "providers/workspace_oauth/workspace_oauth.hpp"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/deadline.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/oneshot.hpp"
#include "base/private_file.hpp"
#include "base/record_codec.hpp"
#include "base/sha256.hpp"
#include "base/time.hpp"
#include "net/form_query.hpp"
#include "net/pkce.hpp"
#include "net/sign_in_address.hpp"
#include "platform/browser.hpp"
#include "provider_types/sign_in_watch.hpp"
#include "providers/replies/reply_records.hpp"
#include "store/config/paths.hpp"

namespace nuvex::providers::workspace_oauth {

namespace {

using base::Json;
using providers::Loose;
using providers::read_loose;
namespace codec = base::codec;

constexpr std::string_view kDiscoveryPath = "oidc/.well-known/oauth-authorization-server";
constexpr std::string_view kTransportError = "OAuth endpoint must use HTTPS unless it targets loopback";
constexpr auto kCallbackWait = std::chrono::seconds(60);
// Neither the discovery nor a token request may hold a login for ever.
constexpr auto kDiscoveryTimeout = std::chrono::seconds(30);
constexpr auto kTokenTimeout = std::chrono::seconds(60);
// Longer than any real token lives; keeps `now + expires_in` inside the clock.
constexpr std::int64_t kMaxExpiresIn = std::int64_t{100} * 366 * 24 * 3600;

constexpr std::string_view kFailurePage = "<h2>Error</h2><p>Authentication failed.</p>";
constexpr std::string_view kMismatchPage = "<h2>Error</h2><p>State mismatch.</p>";
constexpr std::string_view kSuccessPage = "<h2>Login Success</h2><p>You can close this window</p>";
constexpr std::string_view kCompletedPage = "<h2>Error</h2><p>Authentication already completed.</p>";

std::atomic<int> interactive_depth{0};

std::filesystem::path token_folder() { return config::Paths::config_dir() / "databricks" / "oauth"; }

// The token file; a login that was never refreshed has no refresh token or expiry.
struct StoredToken {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> expires_at;
};
constexpr auto kStoredToken =
    codec::record<StoredToken>("StoredToken", codec::required("access_token", &StoredToken::access_token),
                               codec::optional_null("refresh_token", &StoredToken::refresh_token),
                               codec::optional_null("expires_at", &StoredToken::expires_at))
        .objects_only();

// The members of the server's discovery document that a login uses.
struct Discovery {
  Loose<std::string> authorization_endpoint;
  Loose<std::string> token_endpoint;
};
constexpr auto kDiscovery =
    codec::record<Discovery>("Discovery", codec::defaulted("authorization_endpoint", &Discovery::authorization_endpoint),
                             codec::defaulted("token_endpoint", &Discovery::token_endpoint))
        .objects_only();

struct TokenReply {
  Loose<std::string> access_token;
  Loose<std::string> refresh_token;
  Loose<std::int64_t> expires_in;
};
constexpr auto kTokenReply =
    codec::record<TokenReply>("TokenReply", codec::defaulted("access_token", &TokenReply::access_token),
                              codec::defaulted("refresh_token", &TokenReply::refresh_token),
                              codec::defaulted("expires_in", &TokenReply::expires_in))
        .objects_only();

base::Result<TokenReply> from_json(Json& v, base::Tag<TokenReply>) { return codec::read(kTokenReply, v); }

net::LoopbackResponse html(std::string_view body) {
  return {.status = 200, .content_type = "text/html; charset=utf-8", .body = std::string(body)};
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// "+00:00" spelled "Z", the fraction as short as keeps the instant exact.
std::string format_expires_at(std::chrono::system_clock::time_point t) {
  std::string text = base::format_rfc3339_utc_offset(t);
  constexpr std::string_view kOffset = "+00:00";
  if (text.ends_with(kOffset)) text.replace(text.size() - kOffset.size(), kOffset.size(), "Z");
  return text;
}

// One lock per token file: a stored token for one workspace never waits
// behind another workspace's browser sign-in.
std::shared_ptr<std::mutex> lock_for(const std::filesystem::path& path) {
  static std::mutex table_mutex;
  static std::map<std::string, std::shared_ptr<std::mutex>> locks;
  std::lock_guard lock(table_mutex);
  auto& slot = locks[path.string()];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

std::optional<std::uint16_t> port_from_environment() {
  const char* text = std::getenv("NUVEX_OAUTH_CALLBACK_PORT");
  if (!text) return std::nullopt;
  std::string_view view(text);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (ec != std::errc{} || end != view.data() + view.size() || view.empty() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

base::Result<TokenData> token_request(const std::string& endpoint, std::string body, std::string_view failure,
                                      std::optional<std::string> previous_refresh,
                                      const base::CancellationToken& token) {
  auto url = NUVEX_TRY(net::Url::parse(endpoint));
  auto client = NUVEX_TRY(secure_client_for_endpoint(url));
  net::HttpRequest request{
      .method = "POST",
      .url = endpoint,
      .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
      .body = std::move(body),
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kTokenTimeout),
  };
  auto response = NUVEX_TRY(client.send(request, token));
  if (response.status < 200 || response.status > 299) return base::fail(std::string(failure) + response.body);
  auto answer = NUVEX_TRY(base::parse_json(response.body));
  return extract_token_data(answer, std::move(previous_refresh));
}

}  // namespace

InteractiveLoginScope::InteractiveLoginScope() { interactive_depth.fetch_add(1); }
InteractiveLoginScope::~InteractiveLoginScope() { interactive_depth.fetch_sub(1); }
bool interactive_login_allowed() { return interactive_depth.load() > 0; }

std::filesystem::path token_file(std::string_view host, std::string_view client_id,
                                 const std::vector<std::string>& scopes) {
  // Separators keep ("ab", "c") and ("a", "bc") apart.
  const std::string key = base::sha256_hex(fmt::format("{}\n{}\n{}", host, client_id, join(scopes, ",")));
  return token_folder() / (key + ".json");
}

std::optional<TokenData> load_token(const std::filesystem::path& path) {
  auto text = base::read_file(path);
  if (!text) return std::nullopt;
  auto json = base::parse_json(*text);
  if (!json) return std::nullopt;
  auto record = codec::read(kStoredToken, *json);
  if (!record || !record->refresh_token) return std::nullopt;
  TokenData out{.access_token = std::move(record->access_token),
                .refresh_token = std::move(record->refresh_token),
                .expires_at = std::nullopt};
  if (record->expires_at) {
    auto at = base::parse_rfc3339_clamped(*record->expires_at);
    if (!at) return std::nullopt;
    out.expires_at = *at;
  }
  return out;
}

base::Result<void> save_token(const std::filesystem::path& path, const TokenData& token) {
  const StoredToken record{
      .access_token = token.access_token,
      .refresh_token = token.refresh_token,
      .expires_at = token.expires_at ? std::optional<std::string>(format_expires_at(*token.expires_at)) : std::nullopt};
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  return base::write_private_file(path, codec::write(kStoredToken, record).dump());
}

base::Result<EndpointTransport> endpoint_transport(const net::Url& url) {
  if (!net::is_sign_in_address(url)) return base::fail(std::string(kTransportError));
  return url.scheme() == "https" ? EndpointTransport::Https : EndpointTransport::Loopback;
}

base::Result<net::HttpClient> secure_client_for_endpoint(const net::Url& url) {
  const auto rule = NUVEX_TRY(endpoint_transport(url));
  net::HttpClientOptions options;
  if (rule == EndpointTransport::Https) {
    options.https_only = true;
  } else {
    options.proxy = "";
    options.redirect_rule = [](const std::string& target,
                               const std::vector<std::string>& chain) -> std::optional<std::string> {
      if (chain.size() > 10) return "too many redirects";
      auto parsed = net::Url::parse(target);
      if (!parsed || !endpoint_transport(*parsed)) return "redirect violates the OAuth endpoint transport policy";
      return std::nullopt;
    };
  }
  return net::HttpClient(std::move(options));
}

base::Result<OidcEndpoints> get_workspace_endpoints(std::string_view host, const base::CancellationToken& token) {
  auto base_url = NUVEX_TRY(net::Url::parse(host));
  auto discovery = base_url.join(kDiscoveryPath);
  if (!discovery) return base::fail("Invalid OIDC URL: " + discovery.error().message());
  auto client = NUVEX_TRY(secure_client_for_endpoint(*discovery));
  const std::string discovery_text = NUVEX_TRY(discovery->text());
  net::HttpRequest request{.url = discovery_text,
                           .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDiscoveryTimeout)};
  auto response = NUVEX_TRY(client.send(request, token));
  if (response.status < 200 || response.status > 299) {
    return base::fail("Failed to get OIDC configuration from " + discovery_text);
  }
  auto document = NUVEX_TRY(base::parse_json(response.body));
  auto discovery_record = codec::read(kDiscovery, document);
  if (!discovery_record || !discovery_record->authorization_endpoint) {
    return base::fail("authorization_endpoint not found in OIDC configuration");
  }
  if (!discovery_record->token_endpoint) return base::fail("token_endpoint not found in OIDC configuration");
  OidcEndpoints out{std::move(*discovery_record->authorization_endpoint),
                    std::move(*discovery_record->token_endpoint)};
  // Both are the server's word: the token endpoint receives the code and
  // the verifier, and the browser is sent to the authorization endpoint.
  NUVEX_TRY(net::check_sign_in_address(out.authorization_endpoint, "authorization_endpoint"));
  NUVEX_TRY(net::check_sign_in_address(out.token_endpoint, "token_endpoint"));
  return out;
}

base::Result<TokenData> extract_token_data(const Json& answer, std::optional<std::string> previous_refresh) {
  auto reply = read_loose<TokenReply>(answer);
  if (!reply || !reply->access_token) return base::fail("access_token not found in token response");
  TokenData out{.access_token = std::move(*reply->access_token), .refresh_token = std::move(previous_refresh),
                .expires_at = std::nullopt};
  if (reply->refresh_token) out.refresh_token = std::move(*reply->refresh_token);
  if (reply->expires_in && *reply->expires_in >= 0 && *reply->expires_in <= kMaxExpiresIn) {
    out.expires_at = std::chrono::system_clock::now() + std::chrono::seconds(*reply->expires_in);
  } else {
    base::log::debug("No expiration information provided by server, token expiration unknown.");
  }
  return out;
}

OAuthFlow::OAuthFlow(OidcEndpoints endpoints, std::string client_id, std::string redirect_url,
                     std::vector<std::string> scopes)
    : endpoints_(std::move(endpoints)),
      client_id_(std::move(client_id)),
      redirect_url_(std::move(redirect_url)),
      scopes_(std::move(scopes)),
      // 12 and 48 random bytes are 16 and 64 characters of the URL-safe
      // alphabet, each uniform.
      state_(net::random_url_token(12)),
      verifier_(net::random_url_token(48)) {}

std::string OAuthFlow::get_authorization_url_with_redirect(std::string_view redirect_uri) const {
  return endpoints_.authorization_endpoint + "?" +
         net::form_query({{"response_type", "code"},
                          {"client_id", client_id_},
                          {"redirect_uri", std::string(redirect_uri)},
                          {"scope", join(scopes_, " ")},
                          {"state", state_},
                          {"code_challenge", net::pkce_code_challenge(verifier_)},
                          {"code_challenge_method", "S256"}});
}

net::LoopbackResponse callback_page(const net::LoopbackRequest& request, std::string_view expected_state,
                                    const std::function<bool(CallbackOutcome)>& deliver) {
  std::map<std::string, std::string> query;
  for (const auto& [key, value] : request.query) query[key] = value;
  auto code = query.find("code");
  auto state = query.find("state");
  if (code == query.end() || state == query.end()) {
    // The server's refusal ends the login at once instead of after the wait.
    if (auto error = query.find("error"); error != query.end()) deliver(CallbackOutcome{std::nullopt, error->second});
    return html(kFailurePage);
  }
  if (state->second != expected_state) return html(kMismatchPage);
  return html(deliver(CallbackOutcome{code->second, std::nullopt}) ? kSuccessPage : kCompletedPage);
}

base::Result<TokenData> OAuthFlow::execute(const base::CancellationToken& token) const {
  auto redirect = NUVEX_TRY(net::Url::parse(redirect_url_));
  std::uint16_t port = 0;
  if (auto written = redirect.port_unless_default()) {
    unsigned value = 0;
    std::from_chars(written->data(), written->data() + written->size(), value);
    port = static_cast<std::uint16_t>(value);
  } else if (auto from_env = port_from_environment()) {
    port = *from_env;
  }

  auto [sender, receiver] = base::oneshot<CallbackOutcome>();
  auto slot = std::make_shared<std::mutex>();
  auto held = std::make_shared<std::optional<base::OneshotSender<CallbackOutcome>>>(std::move(sender));
  net::LoopbackRoutes routes;
  routes.emplace("/", net::LoopbackHandler([state = state_, slot, held](const net::LoopbackRequest& request) {
                   return callback_page(request, state, [&](CallbackOutcome outcome) {
                     std::lock_guard lock(*slot);
                     if (!*held) return false;
                     auto taken = std::move(**held);
                     held->reset();
                     return taken.send(std::move(outcome));
                   });
                 }));
  auto listener = NUVEX_TRY(net::LoopbackListener::bind(port));
  const std::string redirect_uri = fmt::format("http://localhost:{}", listener.port());
  std::optional<net::LoopbackServer> server = net::LoopbackServer::start(std::move(listener), std::move(routes));

  const std::string url = get_authorization_url_with_redirect(redirect_uri);
  const bool opened = platform::open_browser(url).has_value();
  // Standard output may be a protocol channel; the address is for the user.
  if (!opened) std::fprintf(stderr, "Please open this URL in your browser:\n%s\n", url.c_str());

  auto got = receiver.recv(token, base::deadline_after(kCallbackWait));
  server.reset();
  if (!got) {
    switch (got.error()) {
      case base::WaitError::TimedOut: return base::fail("Authentication timed out");
      case base::WaitError::Cancelled: return std::unexpected(base::cancelled_error("Authentication cancelled"));
      case base::WaitError::Closed: break;
    }
    return base::fail("channel closed");
  }
  if (got->error) return base::fail("Authentication failed: " + *got->error);
  return exchange_code_for_token_with_redirect(*got->code, redirect_uri, token);
}

base::Result<TokenData> OAuthFlow::exchange_code_for_token_with_redirect(const std::string& code,
                                                                         const std::string& redirect_uri,
                                                                         const base::CancellationToken& token) const {
  return token_request(endpoints_.token_endpoint,
                       net::form_query({{"grant_type", "authorization_code"},
                                        {"code", code},
                                        {"redirect_uri", redirect_uri},
                                        {"code_verifier", verifier_},
                                        {"client_id", client_id_}}),
                       "Failed to exchange code for token: ", std::nullopt, token);
}

base::Result<TokenData> OAuthFlow::refresh_token(const std::string& refresh, const base::CancellationToken& token) const {
  base::log::debug("Refreshing token using refresh_token");
  return token_request(endpoints_.token_endpoint,
                       net::form_query({{"grant_type", "refresh_token"}, {"refresh_token", refresh}, {"client_id", client_id_}}),
                       "Failed to refresh token: ", refresh, token);
}

base::Result<std::string> get_oauth_token(const std::string& host, const std::string& client_id,
                                          const std::string& redirect_url, const std::vector<std::string>& scopes,
                                          const base::CancellationToken& token) {
  const auto path = token_file(host, client_id, scopes);
  auto file_lock = lock_for(path);
  std::lock_guard lock(*file_lock);

  if (auto stored = load_token(path)) {
    if (!stored->expires_at) {
      base::log::debug("Token has no expiration time, using it without expiration check");
      return stored->access_token;
    }
    if (*stored->expires_at > std::chrono::system_clock::now()) return stored->access_token;
    base::log::debug("Token is expired, attempting to refresh");
    if (auto endpoints = get_workspace_endpoints(host, token); !endpoints) {
      base::log::warn("Failed to get endpoints for token refresh: " + endpoints.error().message());
    } else {
      OAuthFlow flow(std::move(*endpoints), client_id, redirect_url, scopes);
      if (auto refreshed = flow.refresh_token(*stored->refresh_token, token); !refreshed) {
        base::log::warn("Failed to refresh token, will try new auth flow: " + refreshed.error().message());
      } else {
        if (auto saved = save_token(path, *refreshed); !saved) {
          base::log::warn("Failed to save refreshed token: " + saved.error().message());
        }
        base::log::info("Successfully refreshed token");
        return refreshed->access_token;
      }
    }
  }

  if (!interactive_login_allowed()) return std::unexpected(base::Error::of(SignInRequired{}, "sign-in required"));
  auto endpoints = NUVEX_TRY(get_workspace_endpoints(host, token));
  OAuthFlow flow(std::move(endpoints), client_id, redirect_url, scopes);
  provider_types::note_sign_in(false);
  auto signed_in = NUVEX_TRY(flow.execute(token));
  provider_types::note_sign_in(true);
  NUVEX_TRY(save_token(path, signed_in));
  return signed_in.access_token;
}

base::Result<void> cleanup_oauth_cache() {
  const auto folder = token_folder();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(
        base::Error::of(ec, fmt::format("Failed to remove {}: {}", base::quoted_path(folder), ec.message())));
  }
  return {};
}

}  // namespace nuvex::providers::workspace_oauth
