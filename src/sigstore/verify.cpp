#include "sigstore/verify.hpp"

namespace nuvex::sigstore {

struct TrustedRoot::Data {};
struct Bundle::Data {};

std::string_view check_name(Check check) {
  switch (check) {
    case Check::bundle: return "bundle";
    case Check::certificate_chain: return "certificate chain";
    case Check::certificate_time: return "certificate validity";
    case Check::sct: return "certificate transparency";
    case Check::signature: return "signature";
    case Check::tlog: return "transparency log";
    case Check::tlog_body: return "transparency log entry";
    case Check::timestamp: return "timestamp";
    case Check::statement: return "statement";
    case Check::subject_digest: return "subject digest";
    case Check::issuer: return "issuer";
    case Check::identity: return "identity";
  }
  return "unknown";
}

std::optional<Check> failed_check(const base::Error& error) {
  if (const auto* f = error.find<VerifyFailure>()) return f->check;
  return std::nullopt;
}

base::Result<TrustedRoot> TrustedRoot::parse(std::string_view) {
  return base::fail("Sigstore verification is not available in this build");
}

base::Result<Bundle> Bundle::parse(std::string_view) {
  return base::fail("Sigstore verification is not available in this build");
}

std::string_view embedded_trusted_root() { return {}; }

base::Result<VerificationResult> verify(const Bundle&, const base::Sha256Digest&, const VerificationPolicy&,
                                        const TrustedRoot&) {
  return std::unexpected(
      base::Error::of(VerifyFailure{Check::bundle}, "Sigstore verification is not available in this build"));
}

}  // namespace nuvex::sigstore
