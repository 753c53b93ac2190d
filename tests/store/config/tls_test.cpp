#include "store/config/tls.hpp"

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "fakes/settings_root.hpp"
#include "store/config/config.hpp"

namespace nuvex::config::tls {
namespace {

namespace fs = std::filesystem;
using provider_types::TlsConfig;

constexpr const char* kCert = "NUVEX_CLIENT_CERT_PATH";
constexpr const char* kKey = "NUVEX_CLIENT_KEY_PATH";
constexpr const char* kCa = "NUVEX_CA_CERT_PATH";

constexpr const char* kKeyWithoutCert =
    "Client private key provided (NUVEX_CLIENT_KEY_PATH) but no certificate (NUVEX_CLIENT_CERT_PATH)";
constexpr const char* kCertWithoutKey =
    "Client certificate provided (NUVEX_CLIENT_CERT_PATH) but no private key (NUVEX_CLIENT_KEY_PATH)";

class ProviderTlsTest : public fakes::SettingsRootTest {
 protected:
  void SetUp() override {
    root_ = root();
    clear_env();
    user_ = root_ / "config" / "config.yaml";
    config_ = std::make_unique<Config>(std::vector<fs::path>{user_}, FileStorage{root_ / "secrets.yaml"});
  }
  void TearDown() override { clear_env(); }
  static void clear_env() {
    for (const char* name : {kCert, kKey, kCa}) ::unsetenv(name);
  }
  void write_user(std::string_view text) { fakes::write_file(user_, text); }

  fs::path root_, user_;
  std::unique_ptr<Config> config_;
};

TEST_F(ProviderTlsTest, SettingsFromTheEnvironment) {
  // Either the expected settings (none for "nothing set") or the error text.
  using Outcome = std::variant<std::optional<TlsConfig>, std::string>;
  struct Case {
    const char* name;
    std::optional<const char*> cert, key, ca;
    Outcome want;
  };
  const Case cases[] = {
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, std::optional<TlsConfig>()},
      {"CA only", std::nullopt, std::nullopt, "/etc/corp/ca.pem",
       std::optional(TlsConfig{}.with_ca_cert("/etc/corp/ca.pem"))},
      {"identity only", "/c.pem", "/k.pem", std::nullopt,
       std::optional(TlsConfig{}.with_client_cert_and_key("/c.pem", "/k.pem"))},
      {"identity and CA", "/c.pem", "/k.pem", "/ca.pem",
       std::optional(TlsConfig{}.with_client_cert_and_key("/c.pem", "/k.pem").with_ca_cert("/ca.pem"))},
      {"key without certificate", std::nullopt, "/k.pem", std::nullopt, kKeyWithoutCert},
      {"key without certificate, CA set", std::nullopt, "/k.pem", "/ca.pem", kKeyWithoutCert},
      {"certificate without key", "/c.pem", std::nullopt, "/ca.pem", kCertWithoutKey},
      {"paths that do not exist are fine", "/no/such/c.pem", "/no/such/k.pem", "/no/such/ca.pem",
       std::optional(
           TlsConfig{}.with_client_cert_and_key("/no/such/c.pem", "/no/such/k.pem").with_ca_cert("/no/such/ca.pem"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_env();
    if (c.cert) ::setenv(kCert, *c.cert, 1);
    if (c.key) ::setenv(kKey, *c.key, 1);
    if (c.ca) ::setenv(kCa, *c.ca, 1);
    auto got = provider_tls_config_from_config(*config_);
    if (const auto* message = std::get_if<std::string>(&c.want)) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), *message);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, std::get<std::optional<TlsConfig>>(c.want));
    }
  }
}

TEST_F(ProviderTlsTest, SettingsFilesCountAndMistypedValuesAreUnset) {
  write_user("NUVEX_CLIENT_CERT_PATH: /c.pem\nNUVEX_CLIENT_KEY_PATH: /k.pem\n");
  EXPECT_EQ(provider_tls_config_from_config(*config_).value(),
            TlsConfig{}.with_client_cert_and_key("/c.pem", "/k.pem"));

  // A number is not a path: the key is then alone.
  write_user("NUVEX_CLIENT_CERT_PATH: 42\nNUVEX_CLIENT_KEY_PATH: /k.pem\n");
  auto r = provider_tls_config_from_config(*config_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kKeyWithoutCert);

  write_user("NUVEX_CA_CERT_PATH: [a, b]\n");
  EXPECT_EQ(provider_tls_config_from_config(*config_).value(), std::nullopt);
}

TEST_F(ProviderTlsTest, EnvironmentOverridesTheFile) {
  write_user("NUVEX_CA_CERT_PATH: /file-ca.pem\n");
  ::setenv(kCa, "/env-ca.pem", 1);
  EXPECT_EQ(provider_tls_config_from_config(*config_).value(), TlsConfig{}.with_ca_cert("/env-ca.pem"));
}

TEST(TlsConfigTest, BuildersReplaceOnlyTheirPart) {
  const TlsConfig base = TlsConfig{}.with_client_cert_and_key("/a.pem", "/a.key").with_ca_cert("/ca1.pem");
  const TlsConfig changed = base.with_client_cert_and_key("/b.pem", "/b.key");
  EXPECT_EQ(changed.ca_cert_path, fs::path("/ca1.pem"));
  EXPECT_EQ(changed.client_identity, (provider_types::ClientIdentity{"/b.pem", "/b.key"}));
  EXPECT_EQ(base.client_identity->cert_path, fs::path("/a.pem"));
  EXPECT_EQ(base.with_ca_cert("/ca2.pem").client_identity, base.client_identity);
  EXPECT_EQ(TlsConfig{}, (TlsConfig{std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace nuvex::config::tls
