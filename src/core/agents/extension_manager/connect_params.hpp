#pragma once

// What the connect step settles on for one streamable-HTTP extension: where
// it is, its headers, its static OAuth client and the handshake's context.
// Kept after a successful connect by the step-up client, which connects
// again with it. Plain data.

#include <map>
#include <optional>
#include <string>

#include "core/agents/mcp_client/connect_context.hpp"
#include "core/oauth/client_rules.hpp"

namespace nuvex::agents::extension_manager::streamable_http {

using oauth::StaticOAuthClientConfig;

struct ConnectParams {
  std::string uri;
  std::string name;  // as configured; names the stored sign-in
  mcp_client::ConnectContext context;
  std::optional<StaticOAuthClientConfig> static_oauth_client;
  std::map<std::string, std::string> headers;
};

}  // namespace nuvex::agents::extension_manager::streamable_http
