#include "store/config/tls.hpp"

#include <string>

#include "store/config/config.hpp"

namespace nuvex::config::tls {

namespace {

// A mistyped or unreadable path is as good as none: the client then simply
// runs without that piece.
std::optional<std::string> read_path(const Config& config, std::string_view key) {
  auto value = config.get_param<std::string>(key);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

base::Result<std::optional<provider_types::TlsConfig>> provider_tls_config_from_config(const Config& config) {
  auto cert = read_path(config, "NUVEX_CLIENT_CERT_PATH");
  auto key = read_path(config, "NUVEX_CLIENT_KEY_PATH");
  if (key && !cert)
    return base::fail(
        "Client private key provided (NUVEX_CLIENT_KEY_PATH) but no certificate (NUVEX_CLIENT_CERT_PATH)");
  if (cert && !key)
    return base::fail(
        "Client certificate provided (NUVEX_CLIENT_CERT_PATH) but no private key (NUVEX_CLIENT_KEY_PATH)");

  provider_types::TlsConfig settings;
  if (cert) settings = std::move(settings).with_client_cert_and_key(std::move(*cert), std::move(*key));
  if (auto ca = read_path(config, "NUVEX_CA_CERT_PATH")) return std::move(settings).with_ca_cert(std::move(*ca));
  if (settings.client_identity) return settings;
  return std::nullopt;
}

}  // namespace nuvex::config::tls
