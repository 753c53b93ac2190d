#pragma once

// Extra TLS material for the connections of the provider HTTP client: a
// private certificate authority and a client identity for mutual TLS. Only
// paths are held; the files are opened by whoever builds the client, so a
// bad path surfaces where the connection is made.

#include <filesystem>
#include <optional>
#include <utility>

namespace nuvex::provider_types {

// A client certificate only works together with its private key.
struct ClientIdentity {
  std::filesystem::path cert_path;
  std::filesystem::path key_path;
  bool operator==(const ClientIdentity&) const = default;
};

struct TlsConfig {
  std::optional<ClientIdentity> client_identity;
  std::optional<std::filesystem::path> ca_cert_path;

  TlsConfig with_client_cert_and_key(std::filesystem::path cert_path, std::filesystem::path key_path) const& {
    return TlsConfig(*this).with_client_cert_and_key(std::move(cert_path), std::move(key_path));
  }
  TlsConfig with_client_cert_and_key(std::filesystem::path cert_path, std::filesystem::path key_path) && {
    client_identity = ClientIdentity{std::move(cert_path), std::move(key_path)};
    return std::move(*this);
  }

  TlsConfig with_ca_cert(std::filesystem::path path) const& { return TlsConfig(*this).with_ca_cert(std::move(path)); }
  TlsConfig with_ca_cert(std::filesystem::path path) && {
    ca_cert_path = std::move(path);
    return std::move(*this);
  }

  bool operator==(const TlsConfig&) const = default;
};

}  // namespace nuvex::provider_types
