#pragma once

// The forms of session requests fit for a log: what a client hands over for
// its MCP servers may hold credentials, so every environment value and every
// credential-like header value reads "***".

#include <string_view>

#include "acp_sdk/types/mcp_server.hpp"
#include "acp_sdk/types/session.hpp"
#include "base/json.hpp"

namespace nuvex::acp_sdk {

// A header or setting name that marks its value as a credential: one holding
// "authorization", "cookie", "key", "token" or "secret", in any case.
bool is_credential_name(std::string_view name);

Json log_form(const McpServer& server);
Json log_form(const NewSessionRequest& request);
Json log_form(const LoadSessionRequest& request);
Json log_form(const ForkSessionRequest& request);
Json log_form(const ResumeSessionRequest& request);

}  // namespace nuvex::acp_sdk
