// The extensions of one session: the list its record starts from (the
// configuration's enabled extensions while it stores none), and adding to
// or removing from its live agent, after which the connected set is stored
// as the session's list. Environment values never come in this way: a
// session's extensions name stored secrets instead.

#include <string>
#include <utility>
#include <vector>

#include "acp/custom_methods.hpp"
#include "acp/extensions.hpp"
#include "acp/result_ext.hpp"
#include "acp/session_table.hpp"
#include "base/log.hpp"
#include "core/session/extension_data.hpp"
#include "store/config/config.hpp"

namespace nuvex::acp {

namespace {

std::vector<config::ExtensionConfig> stored_extensions(const session::Session& session) {
  return session::EnabledExtensionsState::extensions_or_default(session.extension_data, config::Config::global());
}

}  // namespace

AcpResult<custom_records::GetSessionExtensionsResponse> dispatch_get_session_extensions(
    const MethodContext& ctx, SessionTable&, Connection&, custom_records::GetSessionExtensionsRequest request,
    const acp_sdk::ClientConnection&, const base::CancellationToken& token) {
  const auto session = NUVEX_TRY(internal_err(ctx.session_manager->get_session(request.session_id, false, token)));
  auto entries = NUVEX_TRY(extensions::session_configs_to_entries(stored_extensions(session)));
  return custom_records::GetSessionExtensionsResponse{std::move(entries)};
}

AcpResult<custom_records::EmptyResponse> dispatch_add_session_extension(
    const MethodContext&, SessionTable& table, Connection&, custom_records::AddSessionExtensionRequest request,
    const acp_sdk::ClientConnection&, const base::CancellationToken& token) {
  // Refused records touch nothing, not even the agent.
  const auto extension = NUVEX_TRY(extensions::nuvex_extension_to_config_without_secrets(request.extension));
  auto agent = NUVEX_TRY(table.get_session_agent(request.session_id, token));
  NUVEX_TRY(internal_err(agent->add_extension(extension, request.session_id)));
  return custom_records::EmptyResponse{};
}

AcpResult<custom_records::EmptyResponse> dispatch_remove_session_extension(
    const MethodContext& ctx, SessionTable& table, Connection&, custom_records::RemoveSessionExtensionRequest request,
    const acp_sdk::ClientConnection&, const base::CancellationToken& token) {
  auto agent = NUVEX_TRY(table.get_session_agent(request.session_id, token));
  const auto session = NUVEX_TRY(internal_err(ctx.session_manager->get_session(request.session_id, false, token)));
  // Keys are compared as sent: the client names what the list showed it.
  const bool listed = NUVEX_TRY(
      internal_err(agents::has_unique_persisted_extension(stored_extensions(session), request.extension_key)));
  if (!listed) return std::unexpected(invalid_params_with_data("Extension '" + request.extension_key + "' not found"));
  // Listed but not connected is fine: the store is rewritten from what is.
  agent->extensions()->remove_extension(request.extension_key);
  if (auto persisted = agent->persist_extension_state(request.session_id); !persisted) {
    const std::string text = "Failed to persist extension state: " + failure_text(persisted.error());
    base::log::error(text);
    return std::unexpected(internal_error_with_data(text));
  }
  return custom_records::EmptyResponse{};
}

}  // namespace nuvex::acp
