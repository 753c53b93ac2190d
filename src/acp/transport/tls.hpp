#pragma once

// The certificate `nuvex serve --tls` serves with: the configured PEM files,
// else a self-signed loopback pair kept in the configuration's `tls` folder
// so that its fingerprint stays the same from run to run.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "net/http_server.hpp"

namespace nuvex::acp::transport {

struct TlsSetup {
  std::string fingerprint;  // SHA-256 of the certificate's DER, "AB:CD:..."
  net::ServerTls tls;
};

struct SelfSigned {
  std::string certificate_pem;
  std::string private_key_pem;
};

// The fingerprint of the first certificate in `pem`.
base::Result<std::string> sha256_fingerprint(std::string_view pem);

// An ECDSA P-256 pair signed with SHA-256, CN "nuvexd localhost", SAN
// 127.0.0.1 and localhost, valid from 1975 to 4096.
base::Result<SelfSigned> generate_self_signed_cert();

std::filesystem::path tls_cache_dir(const std::filesystem::path& config_dir);

// Saves `server.pem` and `server.key` (0600) in a 0700 folder.
base::Result<void> try_save_tls_to_cache(const std::filesystem::path& dir, const SelfSigned& pair);

// `on_fingerprint` gets the fingerprint as soon as it is known (before the
// key is checked, for configured files). Exactly one path is an error; none:
// the cached pair, else a new one saved to the cache (saving may fail).
base::Result<TlsSetup> setup_tls(const std::optional<std::string>& cert_path,
                                 const std::optional<std::string>& key_path, const std::filesystem::path& config_dir,
                                 const std::function<void(const std::string&)>& on_fingerprint);

}  // namespace nuvex::acp::transport
