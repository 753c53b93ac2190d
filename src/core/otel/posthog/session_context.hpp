#pragma once

// Which front end runs this process's session, for the session_started
// event. The interactive command line names itself "cli"; a process that
// names nothing reports "unknown".
//
// Threading: any thread may set or read it.

#include <string>
#include <string_view>

namespace nuvex::otel::posthog {

void set_session_context(std::string_view interface_name, bool is_resumed);

// The interface last set, or "unknown".
std::string get_session_interface();
bool session_is_resumed();

}  // namespace nuvex::otel::posthog
