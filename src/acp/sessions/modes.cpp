#include "acp/sessions/modes.hpp"

#include <string>

#include "acp/session_table.hpp"

namespace nuvex::acp {

std::optional<conversation::NuvexMode> modes::parse_mode_id(std::string_view mode_id) {
  auto mode = conversation::parse_nuvex_mode(mode_id);
  if (!mode) return std::nullopt;
  return *mode;
}

AcpResult<void> set_session_mode(SessionTable& table, std::string_view session_id, std::string_view mode_id,
                                 const base::CancellationToken& token) {
  auto mode = modes::parse_mode_id(mode_id);
  if (!mode) return std::unexpected(invalid_params_with_data("Invalid mode: " + std::string(mode_id)));
  auto agent = NUVEX_TRY(table.get_session_agent(session_id, token));
  return internal_err_ctx(agent->update_nuvex_mode(*mode, session_id), "Failed to update mode");
}

AcpResult<acp_sdk::SetSessionModeResponse> set_mode(SessionTable& table, const acp_sdk::SetSessionModeRequest& request,
                                                    const acp_sdk::ClientConnection& connection,
                                                    const base::CancellationToken& token) {
  NUVEX_TRY(set_session_mode(table, request.session_id, request.mode_id, token));
  // The client hears of the change before the reply.
  auto sent = connection.session_update(acp_sdk::SessionNotification{
      request.session_id, acp_sdk::CurrentModeUpdate{request.mode_id, std::nullopt}, std::nullopt});
  if (!sent) return std::unexpected(internal_error_with_data("Failed to send the mode update"));
  return acp_sdk::SetSessionModeResponse{};
}

}  // namespace nuvex::acp
