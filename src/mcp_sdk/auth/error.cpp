#include "mcp_sdk/auth/error.hpp"

namespace nuvex::mcp::auth {

base::Error auth_error(AuthError::Kind kind, std::string message, std::string oauth_error) {
  std::string text = message;
  return base::Error::of(AuthError{kind, std::move(message), std::move(oauth_error)}, std::move(text));
}

}  // namespace nuvex::mcp::auth
