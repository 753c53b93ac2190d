#pragma once

// Signing keys and compact JWS tokens for tests of token verification: an
// RSA or P-256 key with its public JWK, and tokens signed by it with any
// header and payload (a foreign `alg` or `kid` included).

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "base/json.hpp"

namespace nuvex::fakes {

class JwtSigner {
 public:
  enum class Kind { Rsa, Ec };

  explicit JwtSigner(Kind kind, std::string kid) : kind_(kind), kid_(std::move(kid)) {
    key_.reset(kind == Kind::Rsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048))
                                 : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  }

  const std::string& kid() const { return kid_; }
  std::string_view alg() const { return kind_ == Kind::Rsa ? "RS256" : "ES256"; }

  // The public half as a JWK with this signer's kid.
  base::Json jwk() const {
    base::Json out = base::Json::object();
    if (kind_ == Kind::Rsa) {
      out["kty"] = "RSA";
      out["kid"] = kid_;
      out["n"] = b64(bn_param(OSSL_PKEY_PARAM_RSA_N));
      out["e"] = b64(bn_param(OSSL_PKEY_PARAM_RSA_E));
    } else {
      unsigned char point[65];
      size_t len = 0;
      EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len);
      out["kty"] = "EC";
      out["kid"] = kid_;
      out["crv"] = "P-256";
      out["x"] = b64(std::string(reinterpret_cast<char*>(point + 1), 32));
      out["y"] = b64(std::string(reinterpret_cast<char*>(point + 33), 32));
    }
    return out;
  }

  // A token over `payload`; `header` defaults to this key's alg and kid.
  std::string sign(const base::Json& payload, base::Json header = nullptr) const {
    if (header.is_null()) header = {{"alg", alg()}, {"kid", kid_}, {"typ", "JWT"}};
    const std::string input = b64(header.dump()) + "." + b64(payload.dump());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_.get());
    size_t len = 0;
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(ctx);
    sig.resize(len);
    if (kind_ == Kind::Ec) sig = raw_ecdsa(sig);
    return input + "." + b64(sig);
  }

  static std::string b64(std::string_view bytes) {
    return base::base64_encode(bytes, base::Base64Variant::url_safe_no_pad);
  }

 private:
  struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };

  std::string bn_param(const char* name) const {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key_.get(), name, &bn);
    std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(bn);
    return out;
  }

  static std::string raw_ecdsa(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    std::string out(64, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(out.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(out.data()) + 32, 32);
    ECDSA_SIG_free(sig);
    return out;
  }

  Kind kind_;
  std::string kid_;
  std::unique_ptr<EVP_PKEY, Free> key_;
};

}  // namespace nuvex::fakes
