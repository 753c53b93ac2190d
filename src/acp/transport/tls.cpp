#include "acp/transport/tls.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <system_error>
#include <utility>

#include "base/file.hpp"
#include "base/private_file.hpp"

namespace nuvex::acp::transport {

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;

std::string openssl_error(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return std::string(what) + ": " + text;
}

Bio memory_bio(std::string_view text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

base::Result<X509Ptr> first_certificate(std::string_view pem) {
  auto bio = memory_bio(pem);
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return base::fail(openssl_error("no certificate found in PEM"));
  return cert;
}

std::string fingerprint_of(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  X509_digest(cert, EVP_sha256(), digest, &size);
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    char pair[4];
    std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : ":%02X", digest[i]);
    out += pair;
  }
  return out;
}

// The pair must load and belong together, as the server will need.
base::Result<void> check_pair(std::string_view certificate_pem, std::string_view key_pem) {
  auto cert = NUVEX_TRY(first_certificate(certificate_pem));
  auto bio = memory_bio(key_pem);
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return base::fail(openssl_error("no private key found in PEM"));
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return base::fail(openssl_error("the private key does not match the certificate"));
  }
  return {};
}

std::optional<TlsSetup> load_cached_tls(const std::filesystem::path& dir) {
  auto cert = base::read_file(dir / "server.pem");
  auto key = base::read_file(dir / "server.key");
  if (!cert || !key) return std::nullopt;
  auto fingerprint = sha256_fingerprint(*cert);
  if (!fingerprint || !check_pair(*cert, *key)) return std::nullopt;
  return TlsSetup{std::move(*fingerprint), net::ServerTls{std::move(*cert), std::move(*key)}};
}

}  // namespace

base::Result<std::string> sha256_fingerprint(std::string_view pem) {
  auto cert = NUVEX_TRY(first_certificate(pem));
  return fingerprint_of(cert.get());
}

base::Result<SelfSigned> generate_self_signed_cert() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) return base::fail(openssl_error("could not generate a private key"));
  X509Ptr cert(X509_new());
  if (!cert) return base::fail(openssl_error("could not make a certificate"));
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return base::fail(openssl_error("no random serial number"));
  serial[0] &= 0x7F;
  std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
  // Fixed dates far on either side of any clock: a client that pins the
  // fingerprint never meets a certificate that is not yet or no longer valid.
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z") != 1)
    return base::fail(openssl_error("could not set the certificate's validity"));
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("nuvexd localhost"), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  if (!san) return base::fail(openssl_error("could not name the certificate's hosts"));
  X509_add_ext(cert.get(), san, -1);
  X509_EXTENSION_free(san);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return base::fail(openssl_error("could not sign"));

  Bio cert_out(BIO_new(BIO_s_mem()));
  Bio key_out(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(cert_out.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::fail(openssl_error("could not write the certificate"));
  }
  return SelfSigned{bio_text(cert_out.get()), bio_text(key_out.get())};
}

std::filesystem::path tls_cache_dir(const std::filesystem::path& config_dir) { return config_dir / "tls"; }

base::Result<void> try_save_tls_to_cache(const std::filesystem::path& dir, const SelfSigned& pair) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::fail("could not create " + dir.string() + ": " + ec.message());
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  if (ec) return base::fail("could not restrict " + dir.string() + ": " + ec.message());
  NUVEX_TRY(base::write_private_file(dir / "server.pem", pair.certificate_pem));
  NUVEX_TRY(base::write_private_file(dir / "server.key", pair.private_key_pem));
  return {};
}

base::Result<TlsSetup> setup_tls(const std::optional<std::string>& cert_path,
                                 const std::optional<std::string>& key_path, const std::filesystem::path& config_dir,
                                 const std::function<void(const std::string&)>& on_fingerprint) {
  if (cert_path.has_value() != key_path.has_value()) {
    return base::fail("Both NUVEX_TLS_CERT_PATH and NUVEX_TLS_KEY_PATH must be set, or neither");
  }
  if (cert_path) {
    auto cert = NUVEX_TRY(base::read_file(*cert_path));
    auto key = NUVEX_TRY(base::read_file(*key_path));
    auto fingerprint = NUVEX_TRY(sha256_fingerprint(cert));
    on_fingerprint(fingerprint);
    NUVEX_TRY(check_pair(cert, key));
    return TlsSetup{std::move(fingerprint), net::ServerTls{std::move(cert), std::move(key)}};
  }
  const auto dir = tls_cache_dir(config_dir);
  if (auto cached = load_cached_tls(dir)) {
    on_fingerprint(cached->fingerprint);
    return std::move(*cached);
  }
  auto pair = NUVEX_TRY(generate_self_signed_cert());
  auto fingerprint = NUVEX_TRY(sha256_fingerprint(pair.certificate_pem));
  on_fingerprint(fingerprint);
  (void)try_save_tls_to_cache(dir, pair);
  NUVEX_TRY(check_pair(pair.certificate_pem, pair.private_key_pem));
  return TlsSetup{std::move(fingerprint),
                  net::ServerTls{std::move(pair.certificate_pem), std::move(pair.private_key_pem)}};
}

}  // namespace nuvex::acp::transport
