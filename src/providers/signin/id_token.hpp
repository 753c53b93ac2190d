#pragma once

// The signing keys an OpenID issuer publishes (its discovery document, then
// the key set at its `jwks_uri`), kept once fetched, and a signed token's
// payload checked against them.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "jose/jws.hpp"

namespace nuvex::providers::signin {

class IssuerKeys {
 public:
  // The kept set, else one fetched from `issuer`; `refetch` replaces the
  // kept one. The lock is held across the fetch, so first checks share one.
  base::Result<jose::JwkSet> get(const std::string& issuer, bool refetch, const base::CancellationToken& token);

 private:
  std::mutex lock_;
  std::optional<jose::JwkSet> keys_;
};

using KeySource = std::function<base::Result<jose::JwkSet>(bool refetch)>;

// The payload of `token`, checked against the keys (asked again, refetched,
// when they lack the token's key). None for an unsigned, expired or
// malformed token; read unchecked, with a warning under `log_target`, only
// when the keys cannot be had. A token that fails the check is "<word> token
// failed signature verification: <reason>".
base::Result<std::optional<base::Json>> verified_payload(const std::string& token, const KeySource& keys,
                                                         std::string_view word, std::string_view log_target);

}  // namespace nuvex::providers::signin
