#include "acp/transport/tls.hpp"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <string>

#include "base/process.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::acp::transport {
namespace {

using namespace std::chrono_literals;

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Certificate = std::unique_ptr<X509, X509Free>;

Certificate parse(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return Certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// "YYYY-MM-DD hh:mm:ss", UTC.
std::string utc_text(const ASN1_TIME* time) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(time, &tm) != 1) return "unreadable";
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &tm);
  return out;
}

TEST(SelfSignedCertificate, IsEcdsaP256SignedWithSha256AndValidFrom1975To4096) {
  auto pair = generate_self_signed_cert();
  ASSERT_TRUE(pair) << pair.error().message();
  const Certificate cert = parse(pair->certificate_pem);
  ASSERT_TRUE(cert);
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
  char curve[64] = {};
  std::size_t curve_length = 0;
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve, &curve_length), 1);
  EXPECT_STREQ(curve, SN_X9_62_prime256v1);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_verify(cert.get(), key), 1) << "not signed by its own key";
  EXPECT_EQ(utc_text(X509_get0_notBefore(cert.get())), "1975-01-01 00:00:00");
  EXPECT_EQ(utc_text(X509_get0_notAfter(cert.get())), "4096-01-01 00:00:00");
  EXPECT_TRUE(pair->private_key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << "not PKCS#8";
}

// A pair cached by an earlier version (RSA, ten years) still serves: a
// client that pinned its fingerprint keeps working.
TEST(SelfSignedCertificate, ACachedPairIsKeptWhateverItsKind) {
  fakes::TempDir config("nuvex-tls");
  const auto dir = tls_cache_dir(config.path());
  std::filesystem::create_directories(dir);
  auto made = base::run_process(
      {.program = "openssl",
       .args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650", "-subj", "/CN=nuvexd localhost",
                "-keyout", (dir / "server.key").string(), "-out", (dir / "server.pem").string()},
       .timeout = 60s});
  ASSERT_TRUE(made && made->status.success()) << (made ? made->stderr_data : made.error().message());
  const std::string pem = fakes::read_file(dir / "server.pem");
  const std::string key = fakes::read_file(dir / "server.key");

  std::string told;
  auto setup = setup_tls(std::nullopt, std::nullopt, config.path(), [&](const std::string& f) { told = f; });
  ASSERT_TRUE(setup) << setup.error().message();
  EXPECT_EQ(setup->tls.certificate_pem, pem);
  EXPECT_EQ(setup->tls.private_key_pem, key);
  EXPECT_EQ(told, *sha256_fingerprint(pem));
  EXPECT_EQ(fakes::read_file(dir / "server.pem"), pem);
  EXPECT_EQ(fakes::read_file(dir / "server.key"), key);
}

}  // namespace
}  // namespace nuvex::acp::transport
