#include "jose/sign.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <limits>
#include <memory>
#include <utility>

#include "base/base64.hpp"

namespace nuvex::jose {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// OpenSSL's most recent reason, or `fallback` when it queued none; the
// queue is emptied either way so a later call starts clean.
std::string openssl_reason(std::string fallback) {
  const unsigned long code = ERR_peek_last_error();
  std::string out = std::move(fallback);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    out = buf;
  }
  ERR_clear_error();
  return out;
}

std::unexpected<base::Error> failed(SignFailure kind, std::string message) {
  return std::unexpected(base::Error::of(kind, std::move(message)));
}

std::string b64url(std::string_view bytes) { return base::base64_encode(bytes, base::Base64Variant::url_safe_no_pad); }

}  // namespace

base::Result<std::string> sign_rs256(const base::Json& header, const base::Json& payload,
                                     std::string_view private_key_pem) {
  ERR_clear_error();
  if (private_key_pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return failed(SignFailure::InvalidKey, "key text too long");
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())));
  if (!bio) return failed(SignFailure::InvalidKey, openssl_reason("cannot read the key text"));
  // A null passphrase callback with an empty passphrase: an encrypted key
  // fails instead of prompting on the terminal.
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>("")));
  if (!key) return failed(SignFailure::InvalidKey, openssl_reason("no private key in the PEM text"));
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    ERR_clear_error();
    return failed(SignFailure::InvalidKey, "the key is not an RSA key");
  }

  const std::string input = b64url(header.dump()) + "." + b64url(payload.dump());
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::size_t length = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, data, input.size()) != 1)
    return failed(SignFailure::Signing, openssl_reason("signing failed"));
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, data, input.size()) != 1)
    return failed(SignFailure::Signing, openssl_reason("signing failed"));
  signature.resize(length);
  return input + "." + b64url(signature);
}

}  // namespace nuvex::jose
