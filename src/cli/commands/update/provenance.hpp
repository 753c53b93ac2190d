#pragma once

// The provenance check of `nuvex update`: the code host's attestations for
// the archive's digest, their Sigstore bundles, and the identity of the
// workflow that signed them.

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "cli/commands/update/release.hpp"
#include "net/http_client.hpp"
#include "sigstore/verify.hpp"

namespace nuvex::cli::update {

// The Sigstore side of a bundle's check, behind an interface so that the
// flow around it can be tried with a stand-in.
class ProvenanceChecker {
 public:
  virtual ~ProvenanceChecker() = default;
  // Reads the trusted root; the error is the reader's.
  virtual base::Result<void> load_root(std::string_view root_json) = 0;
  // Reads one bundle's text ("Failed to parse bundle: " + the reader's
  // message) and verifies it for the digest under the policy (the
  // verifier's error, unchanged). The signing certificate's identity, empty
  // when it names none.
  virtual base::Result<std::string> verify(std::string_view bundle_json, const base::Sha256Digest& digest,
                                           const sigstore::VerificationPolicy& policy) = 0;
};

std::unique_ptr<ProvenanceChecker> sigstore_checker();

inline constexpr std::string_view kUserAgent = "nuvex-cli";

struct AttestationEntry {
  std::optional<base::Json> bundle;
  std::optional<std::string> bundle_url;
};

struct AttestationResponse {
  std::vector<AttestationEntry> attestations;
};

// What the provenance steps share: one client for the lookup and every
// bundle, the limits, and the console.
struct ProvenanceContext {
  const ReleaseSettings& settings;
  const UpdateLimits& limits;
  ProvenanceChecker& checker;
  std::ostream& out;
};

// A client for the update's requests: the defaults, or, for a host moved to
// this machine, no proxy and loopback connections only.
net::HttpClient update_client(const ReleaseSettings& settings);

std::string attestations_url(const ReleaseSettings& settings, std::string_view digest);

base::Result<net::HttpResponse> fetch_attestations_response(const net::HttpClient& client, const std::string& url,
                                                            const std::optional<std::string>& token,
                                                            const UpdateLimits& limits = {});
base::Result<AttestationResponse> parse_attestation_response(std::string_view body);
base::Result<base::Json> fetch_bundle(const net::HttpClient& client, const std::string& url,
                                      const UpdateLimits& limits = {});
base::Result<std::vector<base::Json>> fetch_attestations(const ProvenanceContext& context, std::string_view digest,
                                                         const std::optional<std::string>& token);

base::Result<void> verify_bundle(const base::Json& bundle, const base::Sha256Digest& digest,
                                 const sigstore::VerificationPolicy& policy, ProvenanceChecker& checker,
                                 std::string_view workflow, const ReleaseSettings& settings);

base::Result<void> verify_provenance(const ProvenanceContext& context, std::string_view digest,
                                     std::string_view workflow, const std::optional<std::string>& token);

// The body of a response, refused when it is longer than `limit`: at once
// when its Content-Length says so, else as soon as it grows past it.
base::Result<std::string> read_capped_body(net::StreamingResponse& response, std::uint64_t limit,
                                           std::string_view too_large, std::string_view read_failed);

}  // namespace nuvex::cli::update
