#pragma once

// Checking compact JSON Web Signatures (RFC 7515) against a JSON Web Key
// Set (RFC 7517): RSA (RS*, PS*) and elliptic-curve (ES*) keys. The header
// names the algorithm, but only one of the key's own family is accepted, so
// a token cannot pick a weaker check than its key was made for.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace nuvex::jose {

// The "keys" of a key set, each kept as published; a key is turned into a
// verification key only when a token names it.
struct JwkSet {
  std::vector<base::Json> keys;

  // The first key whose "kid" is `kid`.
  const base::Json* find(std::string_view kid) const;
};

// A JSON object with a "keys" array of objects.
base::Result<JwkSet> parse_jwks(std::string_view text);

// The kind of a refused token, the typed payload of each error below, so a
// caller can tell an expired token from a forged one.
enum class JwsFailure { Malformed, MissingKid, UnknownKey, UnusableKey, Algorithm, Signature, MissingExp, Expired };

// The payload of `token` once its signature checks with the set's key named
// by the header's "kid" and its "exp" lies no more than `leeway` in the
// past. Errors: "JWT header missing kid", "JWT signing key not found", a
// malformed token, key or signature, an algorithm outside the key's family,
// "JWT has no exp claim", "JWT has expired".
base::Result<base::Json> verify_compact(std::string_view token, const JwkSet& keys,
                                        std::chrono::system_clock::time_point now,
                                        std::chrono::seconds leeway = std::chrono::seconds(60));

// The decoded payload of a three-part compact token, unchecked; none when
// the form or the base64url (no "=") does not decode to a JSON object.
std::optional<base::Json> unverified_payload(std::string_view token);

}  // namespace nuvex::jose
