#include "acp/sessions/setup.hpp"

#include <utility>

#include "acp/activation.hpp"
#include "acp/response_builder.hpp"
#include "base/log.hpp"
#include "core/context_limit/context_limit.hpp"

namespace nuvex::acp {

namespace {

std::string call_error_text(const jsonrpc::CallError& error) {
  switch (error.kind) {
    case jsonrpc::CallError::Kind::Remote: return base::to_compact(jsonrpc::to_json(error.remote));
    case jsonrpc::CallError::Kind::Send: return error.detail;
    case jsonrpc::CallError::Kind::Closed: return "connection closed";
    case jsonrpc::CallError::Kind::Cancelled: return "cancelled";
  }
  return error.detail;
}

}  // namespace

AcpResult<SessionSetupData> prepare_session_setup_by_id(const MethodContext& ctx, SessionTable& table,
                                                        std::string_view session_id,
                                                        const base::CancellationToken& token) {
  std::optional<SessionSetupData> last;
  for (int pass = 0; pass < kSetupPasses; ++pass) {
    // Only an agent built during this pass writes the row between the two
    // reads; one already serving the session was built on what is stored.
    // The read whose row the pass keeps brings the usage totals with it.
    const bool builds_agent = !table.find_acp_session(session_id);
    std::optional<session::SessionUsageTotals> totals;
    session::Session first;
    if (builds_agent) {
      first = NUVEX_TRY(internal_err_ctx(ctx.session_manager->get_session(session_id, false, token),
                                         "Failed to load session for setup notifications"));
    } else {
      auto read = NUVEX_TRY(internal_err_ctx(ctx.session_manager->get_session_with_usage_totals(session_id, token),
                                             "Failed to load session for setup notifications"));
      first = std::move(read.session);
      totals = std::move(read.usage_totals);
    }
    if (!first.model_config) return std::unexpected(internal_error_with_data("Session has no model"));
    const std::string model_name = first.model_config->model_name;
    auto agent = NUVEX_TRY(table.get_session_agent(session_id, token));
    auto provider = NUVEX_TRY(internal_err_ctx(agent->get_provider(), "Failed to resolve session provider"));
    auto limit = NUVEX_TRY(internal_err_ctx(context_limit::get_context_limit(*provider, model_name, token),
                                            "Failed to resolve context limit"));
    std::optional<session::Session> reread;
    if (builds_agent) {
      auto read = NUVEX_TRY(internal_err_ctx(ctx.session_manager->get_session_with_usage_totals(session_id, token),
                                             "Failed to refresh session for setup notifications"));
      reread = std::move(read.session);
      totals = std::move(read.usage_totals);
    }
    const session::Session& second = reread ? *reread : first;
    auto provider_again = NUVEX_TRY(internal_err_ctx(agent->get_provider(), "Failed to refresh session provider"));

    // Building the agent may store its provider settings in between; such a
    // pass reads two different rows and is repeated.
    const bool consistent = provider_again == provider && first.provider_name &&
                            provider->get_name() == *first.provider_name &&
                            first.provider_name == second.provider_name && second.model_config &&
                            second.model_config->model_name == model_name;
    last = SessionSetupData{reread ? std::move(*reread) : std::move(first), std::move(totals), limit};
    if (consistent) break;
    if (pass + 1 == kSetupPasses) {
      base::log::warn("Session setup did not settle after 3 passes", {{"session_id", std::string(session_id)}});
    }
  }
  return std::move(*last);
}

void send_setup_notifications_after_reply(const MethodContext& ctx, SessionTable& table, Connection& client,
                                          const acp_sdk::ClientConnection& connection, const std::string& session_id,
                                          const base::CancellationToken& token, std::string_view failure_log) {
  auto warn = [&](const std::string& error) {
    base::log::warn(failure_log, {{"session_id", session_id}, {"error", error}});
  };
  auto setup = prepare_session_setup_by_id(ctx, table, session_id, token);
  if (!setup) {
    warn(base::to_compact(jsonrpc::to_json(setup.error())));
    return;
  }
  auto sent = response_builder::send_session_setup_notifications(connection, setup->session, setup->usage_totals,
                                                                 setup->context_limit, client.custom_notifications());
  if (!sent) warn(call_error_text(sent.error()));
}

}  // namespace nuvex::acp
