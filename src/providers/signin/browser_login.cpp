#include "providers/signin/browser_login.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/oneshot.hpp"
#include "base/record_codec.hpp"
#include "base/utf8.hpp"
#include "net/form_query.hpp"
#include "net/http_status.hpp"
#include "net/sign_in_address.hpp"
#include "platform/browser.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers::signin {

namespace codec = base::codec;

constexpr auto kTokenAnswerFields =
    codec::record<TokenAnswer>("TokenAnswer", codec::required("access_token", &TokenAnswer::access_token),
                               codec::optional("refresh_token", &TokenAnswer::refresh_token),
                               codec::optional("id_token", &TokenAnswer::id_token),
                               codec::optional("expires_in", &TokenAnswer::expires_in))
        .objects_only();

namespace {

base::Error decoding(std::string detail) {
  return base::Error::of(UnreadableAnswer{}, "error decoding response body: " + std::move(detail));
}

}  // namespace

bool signs_out(const base::Error& error, SignOutRule rule) {
  const auto* refused = error.find<TokenRefusal>();
  if (!refused) return false;
  if (refused->error == std::optional<std::string>("invalid_grant")) return true;
  return rule == SignOutRule::InvalidGrantOrDenied && (refused->status == 401 || refused->status == 403);
}

std::optional<std::string> text_setting(const char* key) {
  auto value = config::Config::global().get_param<std::string>(key);
  if (!value || value->empty()) return std::nullopt;
  return std::move(*value);
}

std::string host_setting(const char* key, std::string_view fallback) {
  std::string out = text_setting(key).value_or(std::string(fallback));
  while (out.ends_with('/')) out.pop_back();
  return out;
}

base::Result<std::string> client_setting(const char* key, std::string_view built_in, std::string_view login) {
  std::string out = text_setting(key).value_or(std::string(built_in));
  if (out.empty()) return base::fail(fmt::format("{} sign-in is not set up in this build: set {}", login, key));
  return out;
}

std::string status_text(int status) {
  const auto phrase = net::reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

base::Result<TokenAnswer> read_token_answer(std::string_view body, bool needs_refresh_token) {
  auto json = base::parse_json(body);
  if (!json || !json->is_object()) return std::unexpected(decoding("expected a JSON object"));
  auto answer = codec::read(kTokenAnswerFields, *json);
  if (!answer) return std::unexpected(decoding(answer.error().message()));
  if (needs_refresh_token && !answer->refresh_token) return std::unexpected(decoding("missing field `refresh_token`"));
  return answer;
}

base::Result<TokenAnswer> post_grant(const TokenEndpoint& at, Pairs grant, const Pairs& after_client,
                                     std::string_view failure, bool needs_refresh_token,
                                     const base::CancellationToken& token) {
  grant.emplace_back("client_id", at.client_id);
  grant.insert(grant.end(), at.client_pairs.begin(), at.client_pairs.end());
  grant.insert(grant.end(), after_client.begin(), after_client.end());
  net::HttpRequest request{.method = "POST",
                           .url = at.url,
                           .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                           .body = net::form_query(grant),
                           .timeout = at.timeout,
                           .connect_timeout = at.connect_timeout};
  request.headers.insert(request.headers.end(), at.headers.begin(), at.headers.end());
  auto reply = NUVEX_TRY(at.client ? at.client->send(request, token) : net::HttpClient().send(request, token));
  if (reply.status < 200 || reply.status > 299) {
    TokenRefusal refused{.status = reply.status};
    if (auto body = base::parse_json(reply.body); body && body->is_object())
      if (auto code = body->find("error"); code != body->end() && code->is_string())
        refused.error = code->get<std::string>();
    return std::unexpected(base::Error::of(
        std::move(refused),
        fmt::format("{} ({}): {}", failure, status_text(reply.status), base::to_valid_utf8(reply.body))));
  }
  return read_token_answer(reply.body, needs_refresh_token);
}

base::Result<TokenAnswer> refresh_grant(const TokenEndpoint& at, const std::string& refresh_token,
                                        std::string_view failure, bool needs_refresh_token,
                                        const base::CancellationToken& token) {
  return post_grant(at, {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}}, {}, failure,
                    needs_refresh_token, token);
}

std::chrono::system_clock::time_point expiry_after(std::optional<std::int64_t> expires_in, std::chrono::seconds absent,
                                                   std::chrono::seconds longest,
                                                   std::chrono::system_clock::time_point now) {
  if (!expires_in) return now + std::min(absent, longest);
  // Bounded on both sides before anything is negated: the lowest int64
  // has no positive twin.
  return now + std::chrono::seconds(std::clamp<std::int64_t>(*expires_in, -longest.count(), longest.count()));
}

std::string redirect_uri(const BrowserLogin& row, std::uint16_t port) {
  return fmt::format("http://{}:{}{}", row.redirect_host, port, row.callback.path);
}

std::string authorize_url(const BrowserLogin& row, const AuthorizeAt& at, const std::string& redirect_uri,
                          const oauth_callback::PkcePair& pkce, const std::string& state, const std::string& nonce) {
  Pairs pairs{{"response_type", "code"},         {"client_id", at.client_id},        {"redirect_uri", redirect_uri},
              {"scope", std::string(row.scope)}, {"code_challenge", pkce.challenge}, {"code_challenge_method", "S256"}};
  const auto add = [&](FixedPairs fixed) {
    for (const auto& [k, v] : fixed) pairs.emplace_back(k, v);
  };
  add(row.before_state);
  pairs.emplace_back("state", state);
  if (row.nonce) pairs.emplace_back("nonce", nonce);
  add(row.after_state);
  return at.authorize_url + "?" + net::form_query(pairs);
}

base::Result<Authorized> authorize(const BrowserLogin& row, const std::function<base::Result<Endpoints>()>& resolve,
                                   std::chrono::milliseconds wait, const base::CancellationToken& token) {
  std::unique_lock held(row.lock, std::try_to_lock);
  if (!held.owns_lock()) return base::fail(std::string(row.in_progress));
  auto at = NUVEX_TRY(resolve());
  // The user's browser goes to the one, the code and the verifier to the
  // other: neither is used unless it is https, or http on this machine.
  NUVEX_TRY(net::check_sign_in_address(at.authorize.authorize_url, "authorize URL"));
  NUVEX_TRY(net::check_sign_in_address(at.token.url, "token URL"));

  const auto& config = row.callback;
  auto pkce = oauth_callback::generate_pkce(config.verifier_length);
  const std::string state = oauth_callback::generate_state();
  const std::string nonce = row.nonce ? oauth_callback::random_url_safe(32) : std::string();
  auto [sender, receiver] = base::oneshot<oauth_callback::CallbackOutcome>();
  auto slot = std::make_shared<oauth_callback::CallbackSlot>();
  slot->sender.emplace(std::move(sender));
  auto server = NUVEX_TRY(
      oauth_callback::CallbackServer::spawn(config, oauth_callback::oauth_callback_router(config, state, slot)));
  // The route holds the only other reference: once the server is gone, the
  // sender goes with it and the wait sees the channel closed.
  slot.reset();

  std::string redirect = redirect_uri(row, server.port());
  const std::string url = authorize_url(row, at.authorize, redirect, pkce, state, nonce);
  const bool opened = platform::open_browser(url).has_value();
  if (!opened) base::log::write(row.log_target, base::log::Level::Info, std::string(row.open_prompt) + url);

  auto code = oauth_callback::wait_for_oauth_code(config, receiver, wait, token);
  server.abort();
  if (!code) return std::unexpected(std::move(code).error());
  return Authorized{std::move(held), std::move(at.token), std::move(*code), std::move(pkce.verifier), std::move(redirect)};
}

base::Result<TokenAnswer> exchange_code(const Authorized& got, std::string_view failure, bool needs_refresh_token,
                                        const base::CancellationToken& token) {
  return post_grant(got.at, {{"grant_type", "authorization_code"}, {"code", got.code}, {"redirect_uri", got.redirect_uri}},
                    {{"code_verifier", got.verifier}}, failure, needs_refresh_token, token);
}

}  // namespace nuvex::providers::signin
