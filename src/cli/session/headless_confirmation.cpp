#include "cli/session/headless_confirmation.hpp"

#include <string>

namespace nuvex::cli {

using conversation::NuvexMode;

base::Error approval_mode_refusal(NuvexMode mode) {
  // In the setting's own words, so the user can see what to write.
  return base::Error("Tool approval required in non-interactive mode with NUVEX_MODE=" +
                     std::string(conversation::to_string(mode)) +
                     ". This is an invalid configuration — the approve and smart_approve modes require an interactive "
                     "terminal. Use NUVEX_MODE=auto for headless sessions.");
}

base::Result<conversation::Permission> headless_confirmation_answer(const config::ConfigResult<NuvexMode>& mode) {
  NuvexMode effective = NuvexMode::Auto;
  if (mode) {
    effective = *mode;
  } else if (mode.error().kind() != config::ConfigError::Kind::NotFound) {
    // An unreadable or malformed setting may have meant an approval mode.
    effective = NuvexMode::Approve;
  }
  if (effective == NuvexMode::Approve || effective == NuvexMode::SmartApprove)
    return std::unexpected(approval_mode_refusal(effective));
  return conversation::Permission::DenyOnce;
}

}  // namespace nuvex::cli
