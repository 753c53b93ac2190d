// Onboarding import: scan for what the user already has, import the
// candidates picked from this connection's last scan.

#include <set>
#include <string>

#include "acp/custom_methods.hpp"
#include "acp/onboarding.hpp"
#include "acp/session_table.hpp"
#include "store/config/config.hpp"
#include "store/config/paths.hpp"

namespace nuvex::acp {

AcpResult<custom_records::OnboardingImportScanResponse> dispatch_onboarding_import_scan(
    const MethodContext& ctx, SessionTable&, Connection&, custom_records::OnboardingImportScanRequest request,
    const acp_sdk::ClientConnection&, const base::CancellationToken&) {
  auto response = onboarding::scan_onboarding_import_candidates(config::Paths::config_dir(), request);
  std::set<std::string> ids;
  for (const auto& candidate : response.candidates) ids.insert(candidate.id);
  ctx.onboarding_scanned->remember(std::move(ids));
  return response;
}

AcpResult<custom_records::OnboardingImportApplyResponse> dispatch_onboarding_import_apply(
    const MethodContext& ctx, SessionTable&, Connection&, custom_records::OnboardingImportApplyRequest request,
    const acp_sdk::ClientConnection&, const base::CancellationToken&) {
  return onboarding::apply_onboarding_import_candidates(config::Config::global(), config::Paths::config_dir(), request,
                                                        ctx.onboarding_scanned->ids());
}

}  // namespace nuvex::acp
