#pragma once

// Proof-key values of an authorization-code sign-in (S256 method) and the
// unguessable `state` that ties a callback to the request that caused it.
// Every value comes from the operating system's CSPRNG.

#include <cstddef>
#include <string>
#include <string_view>

namespace nuvex::net {

// `length` characters drawn uniformly from A-Z, a-z and 0-9, which the
// verifier grammar allows (43 to 128 of them).
std::string pkce_code_verifier(std::size_t length = 128);

// base64url (no padding) of the SHA-256 of the verifier.
std::string pkce_code_challenge(std::string_view code_verifier);

// base64url (no padding) of `bytes` random bytes.
std::string random_url_token(std::size_t bytes = 32);

}  // namespace nuvex::net
