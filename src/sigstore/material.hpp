#pragma once

// What a trusted root and a bundle hold once read, shared by the readers and
// the checks. The keys and certificates are libcrypto objects, decoded once.

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "sigstore/verify.hpp"

namespace nuvex::sigstore {

using Time = std::chrono::sys_time<std::chrono::milliseconds>;

struct TimeWindow {
  Time start = Time::min();
  Time end = Time::max();
  bool contains(Time t) const { return start <= t && t <= end; }
};

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const;
};
struct CertDeleter {
  void operator()(X509* cert) const;
};
using Key = std::shared_ptr<EVP_PKEY>;
using Cert = std::shared_ptr<X509>;

// A transparency or certificate-transparency log: its key, the log id (the
// SHA-256 of the key's DER encoding) and when the key was in use.
struct LogKey {
  std::string base_url;
  std::string log_id;
  Key key;
  TimeWindow valid;
};

// A certificate authority or timestamp authority: its chain, leaf first.
struct Authority {
  std::vector<Cert> chain;
  TimeWindow valid;
};

struct TrustedRoot::Data {
  std::vector<LogKey> tlogs;
  std::vector<Authority> certificate_authorities;
  std::vector<LogKey> ctlogs;
  std::vector<Authority> timestamp_authorities;
};

struct InclusionProof {
  std::int64_t log_index = 0;
  std::string root_hash;
  std::int64_t tree_size = 0;
  std::vector<std::string> hashes;
  std::string checkpoint;
};

struct TlogEntry {
  std::int64_t log_index = 0;
  std::string log_id;
  std::string kind;
  std::string version;
  std::int64_t integrated_time = 0;
  std::optional<std::string> signed_entry_timestamp;
  std::optional<InclusionProof> inclusion_proof;
  std::string body;
};

struct Bundle::Data {
  int minor_version = 0;  // 1, 2 or 3
  Cert leaf;
  std::string leaf_der;
  std::vector<TlogEntry> tlog_entries;
  std::vector<std::string> rfc3161_timestamps;
  std::string payload_type;
  std::string payload;
  std::string signature;
};

// ---- libcrypto helpers ----

Key take_key(EVP_PKEY* key);
Cert take_cert(X509* cert);
base::Result<Key> parse_public_key_der(std::string_view der);
base::Result<Cert> parse_cert_der(std::string_view der);
std::string cert_der(X509* cert);
std::string public_key_der(EVP_PKEY* key);
// Verifies `signature` over `data` with the digest the key type calls for
// (SHA-256 for P-256, SHA-384 for P-384, none for Ed25519).
bool verify_signature(EVP_PKEY* key, std::string_view data, std::string_view signature);
std::string sha256_bytes(std::string_view data);
std::string to_hex(std::string_view bytes);

// RFC 3339 times such as "2021-01-12T11:53:27Z" or "2022-12-31T23:59:59.999Z".
std::optional<Time> parse_rfc3339(std::string_view text);
std::string format_time(Time t);

}  // namespace nuvex::sigstore
