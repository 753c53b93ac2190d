#pragma once

// The answer to a tool confirmation that reaches a run nobody can answer.
// Such a run never lets a call through that the settings wanted a person to
// approve: approval modes end the run, and in the modes that approve on their
// own a confirmation can only come from an inspector or a permission rule
// that asked for one, so the call is denied and the model told so.

#include "base/error.hpp"
#include "provider_types/conversation/permission.hpp"
#include "store/config/config_error.hpp"

namespace nuvex::cli {

// From the approval mode as read from the settings: approve and
// smart_approve fail with the refusal text; a mode that cannot be read counts
// as approve; an unset mode is auto. Auto and chat give deny_once.
base::Result<conversation::Permission> headless_confirmation_answer(
    const config::ConfigResult<conversation::NuvexMode>& mode);

// The refusal for running an approval mode without a terminal.
base::Error approval_mode_refusal(conversation::NuvexMode mode);

}  // namespace nuvex::cli
