#pragma once

// Records of the onboarding import: which existing configurations on the
// machine could be imported, and the import of the chosen ones.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol_types/custom_requests/config.hpp"

namespace nuvex::protocol_types {

enum class OnboardingImportSourceKind { NuvexConfig, ClaudeVodever };

struct OnboardingImportScanRequest {
  std::vector<OnboardingImportSourceKind> sources{};
  bool operator==(const OnboardingImportScanRequest&) const = default;
};

struct OnboardingImportApplyRequest {
  std::vector<std::string> candidate_ids{};
  bool enable_imported_extensions = false;
  bool operator==(const OnboardingImportApplyRequest&) const = default;
};

struct OnboardingImportCounts {
  std::uint32_t providers = 0;
  std::uint32_t extensions = 0;
  std::uint32_t sessions = 0;
  std::uint32_t skills = 0;
  std::uint32_t projects = 0;
  std::uint32_t preferences = 0;
  bool operator==(const OnboardingImportCounts&) const = default;
};

struct OnboardingImportCandidate {
  std::string id{};
  OnboardingImportSourceKind source_kind = OnboardingImportSourceKind::NuvexConfig;
  std::string display_name{};
  std::string path{};
  OnboardingImportCounts counts{};
  std::vector<std::string> warnings{};
  bool operator==(const OnboardingImportCandidate&) const = default;
};

struct OnboardingImportScanResponse {
  std::vector<OnboardingImportCandidate> candidates{};
  bool operator==(const OnboardingImportScanResponse&) const = default;
};

struct OnboardingImportApplyResponse {
  OnboardingImportCounts imported{};
  OnboardingImportCounts skipped{};
  std::vector<std::string> warnings{};
  std::optional<DefaultsReadResponse> provider_defaults{};
  bool operator==(const OnboardingImportApplyResponse&) const = default;
};

// ---- codec ----

NUVEX_WIRE_RECORD(OnboardingImportSourceKind);
NUVEX_WIRE_RECORD(OnboardingImportScanRequest);
NUVEX_WIRE_RECORD(OnboardingImportApplyRequest);
NUVEX_WIRE_RECORD(OnboardingImportCounts);
NUVEX_WIRE_RECORD(OnboardingImportCandidate);
NUVEX_WIRE_RECORD(OnboardingImportScanResponse);
NUVEX_WIRE_RECORD(OnboardingImportApplyResponse);

}  // namespace nuvex::protocol_types
