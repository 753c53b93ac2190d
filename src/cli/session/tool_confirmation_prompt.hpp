#pragma once

// Asking the user whether the agent may run a tool call: the approval block,
// then a choice of Allow, Always Allow, Deny or Cancel.
//
// Threading: runs on the reply's thread and reads the terminal until the
// user answers.

#include "base/error.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/conversation/permission.hpp"

namespace nuvex::cli {

// Hides the thinking indicator, rings the attention bell, shows the tool
// call and asks. A request that carries a warning prompt offers no "Always
// Allow". Ctrl-C inside the choice answers cancel; other terminal errors are
// returned.
base::Result<conversation::Permission> prompt_tool_confirmation(const conversation::ToolConfirmationRequest& request);

}  // namespace nuvex::cli
