#include "jose/jws.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "base/base64.hpp"

namespace nuvex::jose {

namespace {

using base::Json;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::unexpected<base::Error> refused(JwsFailure kind, std::string message) {
  return std::unexpected(base::Error::of(kind, std::move(message)));
}

std::optional<std::string> b64url(std::string_view text) {
  if (text.find('=') != std::string_view::npos) return std::nullopt;
  return base::base64_decode(text, base::Base64Variant::url_safe_no_pad);
}

std::optional<Json> decode_object(std::string_view segment) {
  auto bytes = b64url(segment);
  if (!bytes) return std::nullopt;
  Json json = Json::parse(*bytes, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  return json;
}

std::optional<std::string> text_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

struct Segments {
  std::string_view header, payload, signature;
};

std::optional<Segments> split(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  return Segments{token.substr(0, first), token.substr(first + 1, second - first - 1), token.substr(second + 1)};
}

struct Algorithm {
  std::string_view name;
  int family;  // EVP_PKEY_RSA or EVP_PKEY_EC
  const EVP_MD* (*digest)();
  bool pss = false;
  std::string_view curve{};  // ES*: the group the key must be on
  std::size_t half = 0;      // ES*: bytes of r and of s
};

const Algorithm* find_algorithm(std::string_view name) {
  static const Algorithm kAlgorithms[] = {
      {"RS256", EVP_PKEY_RSA, &EVP_sha256},
      {"RS384", EVP_PKEY_RSA, &EVP_sha384},
      {"RS512", EVP_PKEY_RSA, &EVP_sha512},
      {"PS256", EVP_PKEY_RSA, &EVP_sha256, true},
      {"PS384", EVP_PKEY_RSA, &EVP_sha384, true},
      {"PS512", EVP_PKEY_RSA, &EVP_sha512, true},
      {"ES256", EVP_PKEY_EC, &EVP_sha256, false, "prime256v1", 32},
      {"ES384", EVP_PKEY_EC, &EVP_sha384, false, "secp384r1", 48},
      {"ES512", EVP_PKEY_EC, &EVP_sha512, false, "secp521r1", 66},
  };
  for (const auto& a : kAlgorithms)
    if (a.name == name) return &a;
  return nullptr;
}

base::Result<Pkey> from_params(const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  const bool ok = params && ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
                  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  if (!ok) return refused(JwsFailure::UnusableKey, "JWT signing key is not a usable public key");
  return Pkey(key);
}

base::Result<Pkey> rsa_key(const Json& jwk) {
  auto n = text_member(jwk, "n"), e = text_member(jwk, "e");
  std::optional<std::string> nb = n ? b64url(*n) : std::nullopt, eb = e ? b64url(*e) : std::nullopt;
  if (!nb || !eb || nb->empty() || eb->empty()) return refused(JwsFailure::UnusableKey, "JWT signing key has no RSA modulus or exponent");
  BIGNUM* bn_n = BN_bin2bn(reinterpret_cast<const unsigned char*>(nb->data()), static_cast<int>(nb->size()), nullptr);
  BIGNUM* bn_e = BN_bin2bn(reinterpret_cast<const unsigned char*>(eb->data()), static_cast<int>(eb->size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  const bool built = bn_n && bn_e && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n) == 1 &&
                     OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e) == 1;
  auto key = built ? from_params("RSA", bld) : refused(JwsFailure::UnusableKey, "JWT signing key is not a usable public key");
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn_n);
  BN_free(bn_e);
  return key;
}

base::Result<Pkey> ec_key(const Json& jwk, std::string& curve) {
  const auto crv = text_member(jwk, "crv");
  const std::pair<std::string_view, std::pair<const char*, std::size_t>> kCurves[] = {
      {"P-256", {"prime256v1", 32}}, {"P-384", {"secp384r1", 48}}, {"P-521", {"secp521r1", 66}}};
  const char* group = nullptr;
  std::size_t size = 0;
  for (const auto& [name, info] : kCurves)
    if (crv && *crv == name) std::tie(group, size) = info;
  if (!group) return refused(JwsFailure::UnusableKey, "JWT signing key has an unsupported curve");
  auto x = text_member(jwk, "x"), y = text_member(jwk, "y");
  std::optional<std::string> xb = x ? b64url(*x) : std::nullopt, yb = y ? b64url(*y) : std::nullopt;
  if (!xb || !yb || xb->size() != size || yb->size() != size) return refused(JwsFailure::UnusableKey, "JWT signing key has no valid point");
  const std::string point = '\x04' + *xb + *yb;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  const bool built = bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0) == 1 &&
                     OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1;
  auto key = built ? from_params("EC", bld) : refused(JwsFailure::UnusableKey, "JWT signing key is not a usable public key");
  OSSL_PARAM_BLD_free(bld);
  curve = group;
  return key;
}

// JWS carries r and s side by side; libcrypto wants them DER-encoded.
std::optional<std::string> ecdsa_der(std::string_view raw, std::size_t half) {
  if (raw.size() != 2 * half) return std::nullopt;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data() + half), static_cast<int>(half), nullptr);
  if (!sig || !r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (len <= 0) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

bool verify(EVP_PKEY* key, const Algorithm& alg, std::string_view data, std::string_view signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = ctx && EVP_DigestVerifyInit(ctx, &pctx, alg.digest(), nullptr, key) == 1;
  if (ok && alg.pss)
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  ok = ok && EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                              reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace

const base::Json* JwkSet::find(std::string_view kid) const {
  for (const auto& key : keys)
    if (auto it = key.find("kid"); it != key.end() && it->is_string() && it->get_ref<const std::string&>() == kid)
      return &key;
  return nullptr;
}

base::Result<JwkSet> parse_jwks(std::string_view text) {
  Json json = Json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return base::fail("key set is not a JSON object");
  auto it = json.find("keys");
  if (it == json.end() || !it->is_array()) return base::fail("key set has no `keys` array");
  JwkSet out;
  for (auto& key : *it) {
    if (!key.is_object()) return base::fail("key set holds a key that is not an object");
    out.keys.push_back(std::move(key));
  }
  return out;
}

base::Result<base::Json> verify_compact(std::string_view token, const JwkSet& keys,
                                        std::chrono::system_clock::time_point now, std::chrono::seconds leeway) {
  const auto parts = split(token);
  if (!parts) return refused(JwsFailure::Malformed, "JWT is not in compact form");
  const auto header = decode_object(parts->header);
  if (!header) return refused(JwsFailure::Malformed, "JWT header is unreadable");
  const auto kid = text_member(*header, "kid");
  if (!kid) return refused(JwsFailure::MissingKid, "JWT header missing kid");
  const Json* jwk = keys.find(*kid);
  if (!jwk) return refused(JwsFailure::UnknownKey, "JWT signing key not found");

  const auto alg_name = text_member(*header, "alg").value_or("");
  const Algorithm* alg = find_algorithm(alg_name);
  const auto kty = text_member(*jwk, "kty").value_or("");
  std::string curve;
  base::Result<Pkey> key = kty == "RSA" ? rsa_key(*jwk)
                           : kty == "EC" ? ec_key(*jwk, curve)
                                         : refused(JwsFailure::UnusableKey, fmt::format("JWT signing key type `{}` is not supported", kty));
  if (!key) return std::unexpected(std::move(key).error());
  const int family = kty == "RSA" ? EVP_PKEY_RSA : EVP_PKEY_EC;
  if (!alg || alg->family != family || (family == EVP_PKEY_EC && alg->curve != curve))
    return refused(JwsFailure::Algorithm, fmt::format("JWT algorithm `{}` does not fit its {} signing key", alg_name, kty));

  auto signature = b64url(parts->signature);
  if (signature && family == EVP_PKEY_EC) signature = ecdsa_der(*signature, alg->half);
  const std::string_view signed_part = token.substr(0, parts->header.size() + 1 + parts->payload.size());
  if (!signature || !verify(key->get(), *alg, signed_part, *signature))
    return refused(JwsFailure::Signature, "JWT signature does not match");

  auto payload = decode_object(parts->payload);
  if (!payload) return refused(JwsFailure::Malformed, "JWT payload is unreadable");
  auto exp = payload->find("exp");
  if (exp == payload->end() || !exp->is_number()) return refused(JwsFailure::MissingExp, "JWT has no exp claim");
  const double now_s = std::chrono::duration<double>(now.time_since_epoch()).count();
  if (exp->get<double>() + static_cast<double>(leeway.count()) < now_s) return refused(JwsFailure::Expired, "JWT has expired");
  return std::move(*payload);
}

std::optional<base::Json> unverified_payload(std::string_view token) {
  const auto parts = split(token);
  if (!parts) return std::nullopt;
  return decode_object(parts->payload);
}

}  // namespace nuvex::jose
