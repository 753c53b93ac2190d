#pragma once

// The TLS settings that every builder of a provider HTTP client applies: a
// private certificate authority and a client identity for mutual TLS.

#include <optional>

#include "base/error.hpp"
#include "provider_types/tls_config.hpp"

namespace nuvex::config {
class Config;
}

namespace nuvex::config::tls {

// Nothing when none of NUVEX_CLIENT_CERT_PATH, NUVEX_CLIENT_KEY_PATH and
// NUVEX_CA_CERT_PATH is set. A certificate without its key, or a key without
// its certificate, is an error; unreadable settings count as unset.
base::Result<std::optional<provider_types::TlsConfig>> provider_tls_config_from_config(const Config& config);

}  // namespace nuvex::config::tls
