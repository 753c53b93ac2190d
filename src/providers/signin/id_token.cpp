#include "providers/signin/id_token.hpp"

#include <fmt/format.h>

#include <chrono>

#include "base/log.hpp"
#include "net/http_client.hpp"
#include "net/sign_in_address.hpp"
#include "providers/signin/browser_login.hpp"

namespace nuvex::providers::signin {

namespace {

using base::Json;

base::Result<std::string> get_text(const std::string& url, const base::CancellationToken& token) {
  auto response = NUVEX_TRY(net::HttpClient().send({.url = url, .timeout = std::chrono::seconds(30)}, token));
  if (response.status >= 400 && response.status <= 599)
    return base::fail(fmt::format("{} answered {}", url, status_text(response.status)));
  return std::move(response.body);
}

base::Result<jose::JwkSet> fetch_keys(const std::string& issuer, const base::CancellationToken& token) {
  const Json discovery =
      Json::parse(NUVEX_TRY(get_text(issuer + "/.well-known/openid-configuration", token)), nullptr, false);
  if (!discovery.is_object() || !discovery.contains("jwks_uri") || !discovery["jwks_uri"].is_string())
    return base::fail("discovery document has no `jwks_uri`");
  // The keys that vouch for the sign-in: fetched only over https, or from
  // this machine.
  const std::string jwks_uri = discovery["jwks_uri"].get<std::string>();
  NUVEX_TRY(net::check_sign_in_address(jwks_uri, "jwks_uri"));
  return jose::parse_jwks(NUVEX_TRY(get_text(jwks_uri, token)));
}

}  // namespace

base::Result<jose::JwkSet> IssuerKeys::get(const std::string& issuer, bool refetch,
                                           const base::CancellationToken& token) {
  std::lock_guard lk(lock_);
  if (keys_ && !refetch) return *keys_;
  keys_ = NUVEX_TRY(fetch_keys(issuer, token));
  return *keys_;
}

base::Result<std::optional<Json>> verified_payload(const std::string& token, const KeySource& keys,
                                                   std::string_view word, std::string_view log_target) {
  // Not a signed token at all: nothing to trust or to refuse.
  auto unverified = jose::unverified_payload(token);
  if (!unverified) return std::optional<Json>();
  auto kept = keys(false);
  if (!kept) {
    base::log::write(log_target, base::log::Level::Warn,
                     fmt::format("{} signing keys could not be fetched; reading token claims unverified: {}", word,
                                 kept.error().full_message()));
    return unverified;
  }
  const auto now = std::chrono::system_clock::now();
  auto payload = jose::verify_compact(token, *kept, now);
  const auto failure = [&] { return payload ? nullptr : payload.error().find<jose::JwsFailure>(); };
  if (failure() && *failure() == jose::JwsFailure::UnknownKey) {
    // The issuer may have rotated its keys since the set was kept.
    if (auto fresh = keys(true); fresh) payload = jose::verify_compact(token, *fresh, now);
  }
  if (payload) return std::optional<Json>(std::move(*payload));
  if (failure() && (*failure() == jose::JwsFailure::Expired || *failure() == jose::JwsFailure::Malformed))
    return std::optional<Json>();
  return base::fail(fmt::format("{} token failed signature verification: {}", word, payload.error().message()));
}

}  // namespace nuvex::providers::signin
