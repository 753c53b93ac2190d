#include "core/oauth/flow.hpp"

#include <cstdio>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/deadline.hpp"
#include "base/log.hpp"
#include "base/oneshot.hpp"
#include "base/time.hpp"
#include "core/oauth/callback_page.hpp"
#include "core/oauth/persist/credential_store.hpp"
#include "core/oauth/settings.hpp"
#include "mcp_sdk/auth/authorization_session.hpp"
#include "mcp_sdk/auth/oauth_client.hpp"
#include "net/http_client.hpp"
#include "net/loopback_server.hpp"
#include "net/url.hpp"
#include "platform/browser.hpp"
#include "term/terminal_text.hpp"

namespace nuvex::oauth {

namespace {

using mcp::auth::AuthorizationManager;
using mcp::auth::AuthorizationSession;
using mcp::auth::CallbackParams;
using persist::NuvexCredentialStore;
using Manager = std::shared_ptr<AuthorizationManager>;

constexpr std::string_view kTarget = "nuvex::oauth";

void warn(const std::string& name, std::string_view text) {
  base::log::write(kTarget, base::log::Level::Warn, fmt::format("[OAuth:{}] {}", name, text));
}

void clear_bad_credentials(NuvexCredentialStore& store, const std::string& name) {
  if (auto cleared = store.clear(); !cleared)
    warn(name, fmt::format("error clearing bad credentials: {}", cleared.error().full_message()));
}

base::Error cancelled(const std::string& name) {
  return base::cancelled_error(fmt::format("OAuth authorization for {} was cancelled", name));
}

net::LoopbackResponse page(int status, std::string body) {
  return {.status = status, .content_type = "text/html; charset=utf-8", .body = std::move(body)};
}

// The first value of each parameter a callback may carry.
CallbackParams callback_params(const net::LoopbackRequest& request) {
  CallbackParams out;
  for (const auto& [key, value] : request.query) {
    std::optional<std::string>* slot = key == "code"                ? &out.code
                                       : key == "state"             ? &out.state
                                       : key == "iss"               ? &out.iss
                                       : key == "error"             ? &out.error
                                       : key == "error_description" ? &out.error_description
                                                                    : nullptr;
    if (slot && !*slot) *slot = value;
  }
  return out;
}

// What the callback route and the flow share. The route runs on the
// server's thread and never waits on the flow: it checks the callback,
// hands the first good one over and parks the browser's request until the
// flow knows how the sign-in ended.
struct CallbackState {
  std::mutex mu;
  // Set once the sign-in has started; until then every callback is foreign.
  std::optional<std::string> expected_state;
  std::optional<base::OneshotSender<CallbackParams>> sender;
  // Requests carrying the right state, answered with the outcome.
  std::vector<net::LoopbackResponder> waiting;
  std::optional<net::LoopbackResponse> outcome;
  std::string failure_page;

  void on_callback(const net::LoopbackRequest& request, const net::LoopbackResponder& responder) {
    const CallbackParams params = callback_params(request);
    std::unique_lock lk(mu);
    // Compared before anything is taken, so a wrong request leaves the
    // sign-in waiting for the right one.
    if (!expected_state || params.state != expected_state || (!params.code && !params.error)) {
      lk.unlock();
      responder.respond(page(400, failure_page));
      return;
    }
    if (outcome) {
      const auto answer = *outcome;
      lk.unlock();
      responder.respond(answer);
      return;
    }
    waiting.push_back(responder);
    if (sender) {
      sender->send(params);  // a flow that stopped listening is no error here
      sender.reset();
    }
  }

  // Answers every parked request; later callbacks get the same answer.
  void finish(net::LoopbackResponse answer) {
    std::vector<net::LoopbackResponder> parked;
    {
      std::lock_guard lk(mu);
      if (outcome) return;
      outcome = answer;
      parked.swap(waiting);
    }
    for (const auto& responder : parked) responder.respond(answer);
  }

  // Serving failed: nothing will ever send.
  void close() {
    std::lock_guard lk(mu);
    sender.reset();
  }
};

// The callback server with the state it shares with its route; stopped when
// the flow leaves, whatever the outcome.
struct CallbackServer {
  CallbackServer(std::shared_ptr<CallbackState> s, net::LoopbackServer running, std::uint16_t bound)
      : state(std::move(s)), server(std::move(running)), port(bound) {}
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  std::shared_ptr<CallbackState> state;
  net::LoopbackServer server;
  std::uint16_t port = 0;

  ~CallbackServer() {
    // A request still parked (the flow failed before it could answer) gets
    // the failure page from the shutdown.
    server.shutdown();
  }
};

base::Result<std::unique_ptr<CallbackServer>> start_callback_server(const std::string& name,
                                                                    base::OneshotSender<CallbackParams> sender) {
  auto state = std::make_shared<CallbackState>();
  state->sender.emplace(std::move(sender));
  state->failure_page = render_oauth_callback_failure(name);
  auto listener = net::LoopbackListener::bind(oauth_callback_port());
  if (!listener) return std::unexpected(std::move(listener).error());
  const std::uint16_t port = listener->port();
  net::LoopbackRoutes routes;
  routes.emplace(kCallbackPath,
                 net::LoopbackDeferredRoute{
                     .handler = [state](const net::LoopbackRequest& request,
                                        net::LoopbackResponder responder) { state->on_callback(request, responder); },
                     .unanswered = page(500, state->failure_page)});
  auto server = net::LoopbackServer::start(std::move(*listener), std::move(routes), [state](const base::Error& e) {
    std::fprintf(stderr, "Callback server error: %s\n", e.full_message().c_str());
    state->close();
  });
  return std::make_unique<CallbackServer>(state, std::move(server), port);
}

bool is_header_text(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7e)) return false;
  }
  return true;
}

// Automatic mode: the authorization server's redirect, fetched instead of
// shown to a browser, must lead back to our own callback.
base::Result<CallbackParams> follow_authorization_url(const std::string& url, const std::string& redirect_uri,
                                                      const net::HttpClientOptions& http,
                                                      const base::CancellationToken& token) {
  auto response = net::HttpClient(http).send(
      {.url = url, .connect_timeout = mcp::auth::kConnectTimeout, .follow_redirects = false}, token);
  if (!response) return std::unexpected(std::move(response).error());
  const auto location = response->header("Location");
  if (!location) return base::fail("authorization response did not include Location");
  if (!is_header_text(*location)) return base::fail("authorization response Location is not valid header text");
  auto target = net::Url::parse(*location);
  if (!target) return std::unexpected(std::move(target).error());
  auto expected = net::Url::parse(redirect_uri);
  if (!expected) return std::unexpected(std::move(expected).error());
  if (target->scheme() != expected->scheme() || target->host() != expected->host() ||
      target->port_or_default() != expected->port_or_default() || target->path() != expected->path())
    return base::fail("authorization response redirected to an unexpected callback URI");
  return mcp::auth::parse_callback(std::string(*location));
}

base::Result<CallbackParams> wait_for_callback(base::OneshotReceiver<CallbackParams>& receiver, const std::string& name,
                                               const std::string& url, const base::CancellationToken& token) {
  auto got = receiver.recv(token, base::deadline_after(oauth_callback_timeout()));
  if (got) return std::move(*got);
  switch (got.error()) {
    case base::WaitError::Cancelled: return std::unexpected(cancelled(name));
    case base::WaitError::TimedOut: {
      const std::string message = fmt::format(
          "OAuth authorization for {} timed out waiting for the local callback. Start the OAuth flow again and open "
          "this URL manually if the browser does not open: {}",
          name, url);
      warn(name, message);
      return base::fail(message);
    }
    case base::WaitError::Closed: break;
  }
  return base::fail(
      fmt::format("OAuth authorization for {} ended before the callback was received: channel closed", name));
}

void announce_authorization_url(const std::string& name, const std::string& url) {
  warn(name, fmt::format("If the browser did not open, authorize manually at: {}", url));
  // The address is the sign-in server's, the name a setting's: neither is
  // written raw.
  std::fprintf(stderr, "If the browser did not open, authorize %s at:\n  %s\n",
               term::sanitize_terminal_line(name).c_str(), term::sanitize_terminal_line(url).c_str());
}

// The code exchange and the save, with the browser told the outcome before
// the server stops.
base::Result<Manager> finish_sign_in(AuthorizationSession& session, const CallbackParams& callback,
                                     const std::optional<std::string>& expected_state, const std::string& name,
                                     const std::optional<StaticOAuthClientConfig>& static_client,
                                     const base::CancellationToken& token) {
  if (callback.error && callback.state == expected_state) {
    std::string message = fmt::format("OAuth authorization for {} was refused: {}", name, *callback.error);
    if (callback.error_description) message += ": " + *callback.error_description;
    return base::fail(std::move(message));
  }
  if (auto completed = session.complete(callback, token); !completed) return std::unexpected(completed.error());
  auto credentials = session.credentials();
  if (!credentials) return std::unexpected(std::move(credentials).error());
  auto manager = session.into_manager();
  if (!manager) return base::fail("Failed to get authorization manager");
  mcp::auth::StoredCredentials record{.client_id = credentials->client_id,
                                      .token_response = credentials->token_response,
                                      .granted_scopes = credentials->granted_scopes,
                                      .token_received_at = std::max<std::int64_t>(0, base::unix_now_seconds()),
                                      .issuer = std::nullopt};
  auto store = std::make_shared<NuvexCredentialStore>(name);
  const std::optional<std::vector<std::string>> requested =
      static_client ? std::optional(static_client->scopes) : std::nullopt;
  if (auto saved = store->save_with_requested_scopes(record, requested); !saved)
    return std::unexpected(std::move(saved).error());
  manager->set_credential_store(store);
  return manager;
}

base::Result<Manager> browser_sign_in(const std::string& server_url, const std::string& name,
                                      const std::optional<std::string>& challenge,
                                      const std::optional<StaticOAuthClientConfig>& static_client,
                                      const std::vector<std::string>& granted_scopes,
                                      const net::HttpClientOptions& http, const base::CancellationToken& token) {
  auto [sender, receiver] = base::oneshot<CallbackParams>();
  auto server = start_callback_server(name, std::move(sender));
  if (!server) return std::unexpected(std::move(server).error());
  auto& callback_state = *(*server)->state;

  auto session = AuthorizationSession::create(server_url, http);
  if (!session) return std::unexpected(std::move(session).error());
  const std::string redirect_uri = fmt::format("http://127.0.0.1:{}{}", (*server)->port, kCallbackPath);
  auto url = (*session)->start(
      build_authorization_request(redirect_uri, static_client, challenge, server_url, granted_scopes), token);
  if (!url) {
    if (token.is_cancelled()) return std::unexpected(cancelled(name));
    return std::unexpected(std::move(url).error());
  }
  const auto expected_state = (*session)->expected_state();
  {
    std::lock_guard lk(callback_state.mu);
    callback_state.expected_state = expected_state;
  }

  base::Result<CallbackParams> callback = base::fail("no callback");
  if (oauth_automatic_callback()) {
    callback = follow_authorization_url(*url, redirect_uri, http, token);
    if (!callback && token.is_cancelled()) return std::unexpected(cancelled(name));
  } else {
    announce_authorization_url(name, *url);
    if (auto opened = platform::open_browser(*url); !opened)
      warn(name, fmt::format("Failed to open browser automatically: {}", opened.error().full_message()));
    callback = wait_for_callback(receiver, name, *url, token);
  }
  if (!callback) return std::unexpected(std::move(callback).error());

  auto manager = finish_sign_in(**session, *callback, expected_state, name, static_client, token);
  callback_state.finish(manager ? page(200, render_oauth_callback(name)) : page(400, callback_state.failure_page));
  if (!manager && token.is_cancelled()) return std::unexpected(cancelled(name));
  return manager;
}

// A fresh manager around `credentials`, for when the one that refreshed
// holds an answer without the scopes restored since.
base::Result<Manager> rebuild_manager(const std::string& server_url,
                                      const std::optional<StaticOAuthClientConfig>& static_client,
                                      mcp::auth::StoredCredentials credentials,
                                      const std::shared_ptr<NuvexCredentialStore>& store,
                                      const net::HttpClientOptions& http) {
  auto session = AuthorizationSession::create(server_url, http);
  if (!session) return std::unexpected(std::move(session).error());
  if (auto set = (*session)->set_credentials(std::move(credentials)); !set) return std::unexpected(set.error());
  auto manager = (*session)->into_manager();
  if (!manager) return base::fail("Failed to restore OAuth authorization manager");
  if (auto configured = configure_static_client(*manager, static_client, server_url); !configured)
    return std::unexpected(std::move(configured).error());
  manager->set_credential_store(store);
  return manager;
}

}  // namespace

base::Result<Manager> oauth_flow_with_challenge(const std::string& server_url, const std::string& name,
                                                const std::optional<std::string>& challenge,
                                                const std::optional<StaticOAuthClientConfig>& static_client_in,
                                                std::chrono::seconds read_timeout,
                                                const base::CancellationToken& token) {
  const auto static_client = static_client_in ? static_client_in : env_static_oauth_client();
  const net::HttpClientOptions http = mcp::auth::with_unattended_bounds({.read_timeout = read_timeout});
  auto manager = AuthorizationManager::create(server_url, http);
  if (!manager) return std::unexpected(std::move(manager).error());
  auto store = std::make_shared<NuvexCredentialStore>(name);
  (*manager)->set_credential_store(store);
  const auto persisted = store->load_persisted();
  const std::vector<std::string> granted =
      persisted ? persisted->credentials.granted_scopes : std::vector<std::string>{};
  auto loaded = (*manager)->initialize_from_store();
  if (!loaded) return std::unexpected(std::move(loaded).error());

  const auto sign_in = [&] {
    return browser_sign_in(server_url, name, challenge, static_client, granted, http, token);
  };
  if (!*loaded || challenge) return sign_in();

  // Stored credentials.
  if (!persisted) return base::fail("OAuth credentials disappeared during startup");
  const auto& stored = persisted->credentials;
  if ((static_client && static_client->client_id != stored.client_id) ||
      configured_scopes_changed(static_client, persisted->requested_scopes, stored.granted_scopes)) {
    clear_bad_credentials(*store, name);
    return sign_in();
  }
  // No redirect happens on this path; the server URL only fills the slot.
  if (auto configured = configure_static_client(**manager, static_client, server_url); !configured)
    return std::unexpected(std::move(configured).error());
  if (!access_token_needs_refresh(stored)) return std::move(*manager);

  // Refresh.
  auto refreshed = (*manager)->refresh(token);
  if (!refreshed) {
    if (token.is_cancelled()) return std::unexpected(cancelled(name));
    warn(name, fmt::format("Token refresh failed: {} - clearing stored credentials and falling back to browser auth",
                           refreshed.error().full_message()));
    clear_bad_credentials(*store, name);
    return sign_in();
  }
  auto response = std::move(*refreshed);
  const bool restored = restore_omitted_scopes(response, granted);
  auto reloaded = store->load();
  if (!reloaded) return base::fail("OAuth refresh did not persist credentials");
  reloaded->granted_scopes = resolve_refreshed_granted_scopes(response.scopes, granted);
  reloaded->token_response = std::move(response);
  const auto requested = static_client ? std::optional(static_client->scopes) : persisted->requested_scopes;
  if (auto saved = store->save_with_requested_scopes(*reloaded, requested); !saved)
    return std::unexpected(std::move(saved).error());
  if (!restored) return std::move(*manager);
  return rebuild_manager(server_url, static_client, std::move(*reloaded), store, http);
}

}  // namespace nuvex::oauth
