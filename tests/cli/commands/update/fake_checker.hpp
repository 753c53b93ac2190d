#pragma once

// A stand-in for the Sigstore verifier, for the steps of the update around
// it: a "bundle" {"fake": {"sha256": <hex>, "identity": <san>}} verifies for
// that digest and names that identity; the root must be kRoot.

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "cli/commands/update/provenance.hpp"

namespace nuvex::cli::update::testing {

class FakeChecker final : public ProvenanceChecker {
 public:
  static constexpr const char* kRoot = "{\"fake-root\": true}";

  static base::Json bundle(std::string_view sha256, std::string_view identity) {
    return base::Json{{"fake", {{"sha256", sha256}, {"identity", identity}}}};
  }

  base::Result<void> load_root(std::string_view root_json) override {
    if (root_json != kRoot) return base::fail("not the fake root");
    return {};
  }

  base::Result<std::string> verify(std::string_view bundle_json, const base::Sha256Digest& digest,
                                   const sigstore::VerificationPolicy& policy) override {
    ++verified;
    if (policy.issuer.empty()) return base::fail("no issuer in the policy");
    auto json = base::parse_json(bundle_json);
    if (!json || !json->contains("fake")) return base::fail("Failed to parse bundle: not a fake bundle");
    const auto& fake = (*json)["fake"];
    if (fake.value("sha256", "") != base::to_hex(digest)) return base::fail("subject digest: no subject matches");
    return fake.value("identity", "");
  }

  int verified = 0;
};

}  // namespace nuvex::cli::update::testing
