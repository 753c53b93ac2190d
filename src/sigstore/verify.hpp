#pragma once

// Verification of Sigstore bundles (DSSE envelopes carrying an in-toto
// statement) against a trusted root, on libcrypto alone. Nothing here touches
// the network, and no check reads the clock: the signing time comes from the
// bundle's log entries or its signed timestamps.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/sha256.hpp"

namespace nuvex::sigstore {

// The keys and certificates a verification trusts: transparency logs,
// certificate authorities, certificate-transparency logs and timestamp
// authorities, each with its validity window. Cheap to copy.
class TrustedRoot {
 public:
  // Reads a trusted-root document ("application/vnd.dev.sigstore.trustedroot+json;version=0.1").
  static base::Result<TrustedRoot> parse(std::string_view json);

  struct Data;
  const Data& data() const { return *data_; }

 private:
  explicit TrustedRoot(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  std::shared_ptr<const Data> data_;
};

// The trusted root of the public instance compiled into the program, as text.
std::string_view embedded_trusted_root();

// One bundle as read from its JSON text (media types v0.1 to v0.3); a bundle
// that cannot be read is refused with `Check::bundle`. Cheap to copy.
class Bundle {
 public:
  static base::Result<Bundle> parse(std::string_view json);

  struct Data;
  const Data& data() const { return *data_; }

 private:
  explicit Bundle(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  std::shared_ptr<const Data> data_;
};

// What the signing certificate must say about who signed.
struct VerificationPolicy {
  // The OpenID Connect issuer the certificate was issued for; required.
  std::string issuer{};
  // When set, the certificate's identity must equal it exactly.
  std::optional<std::string> identity{};
};

// The check that refused a bundle; carried as the payload of the error so
// callers and tests can tell them apart without matching texts.
enum class Check {
  bundle,             // the bundle's structure or media type
  certificate_chain,  // the leaf does not chain to a CA valid at signing time
  certificate_time,   // no trustworthy signing time inside the leaf's validity
  sct,                // the embedded SCT does not verify against a known CT log
  signature,          // the DSSE signature does not verify with the leaf key
  tlog,               // no log entry verifies (unknown log, SET, proof or checkpoint)
  tlog_body,          // the log entry's body does not match envelope and certificate
  timestamp,          // an RFC 3161 timestamp does not verify against a known TSA
  statement,          // the payload is not an in-toto statement of SLSA provenance v1
  subject_digest,     // no subject carries the artifact's SHA-256
  issuer,             // the certificate's issuer differs from the policy's
  identity,           // the certificate's identity differs from the policy's
};

std::string_view check_name(Check check);

struct VerifyFailure {
  Check check;
};

// The check an error of `verify` names, if it came from there.
std::optional<Check> failed_check(const base::Error& error);

struct VerificationResult {
  // The certificate's subject alternative name (a URI for CI workflows).
  std::string identity;
  // The OpenID Connect issuer from the certificate's extension.
  std::string issuer;
  // The in-toto statement, as the envelope's payload bytes (JSON text).
  std::string statement;
  std::string predicate_type;
  // When the signature was made, as the log or a timestamp authority saw it.
  std::chrono::system_clock::time_point signed_at;
};

inline constexpr std::string_view kSlsaProvenanceV1 = "https://slsa.dev/provenance/v1";

// Verifies `bundle` for an artifact known by its SHA-256 under `policy` and
// `root`. Each failure's outermost message names the check that refused it.
base::Result<VerificationResult> verify(const Bundle& bundle, const base::Sha256Digest& artifact_digest,
                                        const VerificationPolicy& policy, const TrustedRoot& root);

}  // namespace nuvex::sigstore
