// The diagnostics report of a session for the desktop client, as the
// session store's report generation builds it: at the full level the
// settings file and the request logs in it have passed the report's secret
// redaction before their size caps were applied.

#include <utility>

#include "acp/custom_methods.hpp"
#include "acp/result_ext.hpp"
#include "acp/session_table.hpp"
#include "core/session/diagnostics_report.hpp"

namespace nuvex::acp {

AcpResult<custom_records::DiagnosticsGetResponse> dispatch_get_diagnostics(
    const MethodContext& ctx, SessionTable&, Connection&, custom_records::DiagnosticsGetRequest request,
    const acp_sdk::ClientConnection&, const base::CancellationToken& token) {
  const auto level = request.level == protocol_types::DiagnosticsReportLevel::Full ? session::DiagnosticsLevel::Full
                                                                                   : session::DiagnosticsLevel::Summary;
  if (!ctx.session_manager) return std::unexpected(internal_error_with_data("no session store"));
  auto report =
      NUVEX_TRY(internal_err(session::generate_diagnostics(*ctx.session_manager, request.session_id, level, token)));
  return custom_records::DiagnosticsGetResponse{session::to_json(report)};
}

}  // namespace nuvex::acp
