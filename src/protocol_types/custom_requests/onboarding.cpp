#include "protocol_types/custom_requests/onboarding.hpp"

#include "base/record_codec.hpp"

namespace nuvex::protocol_types {

namespace codec = base::codec;

namespace {

constexpr auto kOnboardingImportSourceKind = codec::choices<OnboardingImportSourceKind>({
    {"nuvex_config", OnboardingImportSourceKind::NuvexConfig},
    {"claude_vodever", OnboardingImportSourceKind::ClaudeVodever},
});

constexpr auto kOnboardingImportScanRequest = codec::record<OnboardingImportScanRequest>(
    "OnboardingImportScanRequest", codec::defaulted("sources", &OnboardingImportScanRequest::sources));

constexpr auto kOnboardingImportApplyRequest = codec::record<OnboardingImportApplyRequest>(
    "OnboardingImportApplyRequest", codec::defaulted("candidateIds", &OnboardingImportApplyRequest::candidate_ids),
    codec::defaulted("enableImportedExtensions", &OnboardingImportApplyRequest::enable_imported_extensions));

using Counts = OnboardingImportCounts;
constexpr auto kOnboardingImportCounts = codec::record<Counts>(
    "OnboardingImportCounts", codec::required("providers", &Counts::providers),
    codec::required("extensions", &Counts::extensions), codec::required("sessions", &Counts::sessions),
    codec::required("skills", &Counts::skills), codec::required("projects", &Counts::projects),
    codec::required("preferences", &Counts::preferences));

using Candidate = OnboardingImportCandidate;
constexpr auto kOnboardingImportCandidate = codec::record<Candidate>(
    "OnboardingImportCandidate", codec::required("id", &Candidate::id),
    codec::required("sourceKind", &Candidate::source_kind), codec::required("displayName", &Candidate::display_name),
    codec::required("path", &Candidate::path), codec::required("counts", &Candidate::counts),
    codec::required("warnings", &Candidate::warnings));

constexpr auto kOnboardingImportScanResponse = codec::record<OnboardingImportScanResponse>(
    "OnboardingImportScanResponse", codec::required("candidates", &OnboardingImportScanResponse::candidates));

using Apply = OnboardingImportApplyResponse;
constexpr auto kOnboardingImportApplyResponse =
    codec::record<Apply>("OnboardingImportApplyResponse", codec::required("imported", &Apply::imported),
                         codec::required("skipped", &Apply::skipped), codec::required("warnings", &Apply::warnings),
                         codec::optional("providerDefaults", &Apply::provider_defaults));

}  // namespace

NUVEX_WIRE_CHOICES(OnboardingImportSourceKind, kOnboardingImportSourceKind)
NUVEX_WIRE_TABLE(OnboardingImportScanRequest, kOnboardingImportScanRequest)
NUVEX_WIRE_TABLE(OnboardingImportApplyRequest, kOnboardingImportApplyRequest)
NUVEX_WIRE_TABLE(OnboardingImportCounts, kOnboardingImportCounts)
NUVEX_WIRE_TABLE(OnboardingImportCandidate, kOnboardingImportCandidate)
NUVEX_WIRE_TABLE(OnboardingImportScanResponse, kOnboardingImportScanResponse)
NUVEX_WIRE_TABLE(OnboardingImportApplyResponse, kOnboardingImportApplyResponse)

}  // namespace nuvex::protocol_types
