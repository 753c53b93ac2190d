#pragma once

// Making compact JSON Web Signatures with RS256, for services that take a
// self-signed token (a service-account assertion) in exchange for access.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace nuvex::jose {

// Why a token could not be made, the typed payload of the errors below.
enum class SignFailure { InvalidKey, Signing };

// `header` and `payload` (each written compact, keys in their order)
// base64url-encoded and signed with the RSA key in `private_key_pem` (PKCS#8
// or PKCS#1), as "<header>.<payload>.<signature>". Fails with the kind
// InvalidKey when the PEM text holds no RSA private key, and with Signing
// when the signature cannot be made; the text is OpenSSL's reason.
base::Result<std::string> sign_rs256(const base::Json& header, const base::Json& payload,
                                     std::string_view private_key_pem);

}  // namespace nuvex::jose
