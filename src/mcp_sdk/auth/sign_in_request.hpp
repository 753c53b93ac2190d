#pragma once

// What one browser sign-in asks of the authorization server: where the
// answer comes back, which scopes, and how the client presents itself (a
// pre-registered identifier, a client-ID metadata document, or dynamic
// registration under `client_name`).
//
// Plain data; copied freely.

#include <string>
#include <vector>

namespace nuvex::mcp::auth {

struct SignInRequest {
  std::string redirect_uri;
  // Empty: the resource's `scopes_supported`, else none.
  std::vector<std::string> scopes{};
  std::string client_name;
  // A pre-registered client; empty when there is none.
  std::string client_id{};
  std::string client_secret{};
  // The address of the client-ID metadata document. It is the client id
  // only where the authorization server supports such documents and either
  // the user named the address or the server offers no registration.
  std::string client_metadata_url{};
  bool client_metadata_url_configured = false;
  // The server's WWW-Authenticate value that started the sign-in; its
  // `resource_metadata` leads discovery when present.
  std::string challenge{};
};

}  // namespace nuvex::mcp::auth
