#pragma once

// How a step of an OAuth sign-in fails. Carried as the typed value of a
// `base::Error` (found with `Error::find`); an HTTP or JSON failure below it
// follows in the chain.

#include <string>

#include "base/error.hpp"

namespace nuvex::mcp::auth {

struct AuthError {
  enum class Kind {
    Discovery,         // no usable protected-resource or authorization-server metadata
    ResourceMismatch,  // the metadata's `resource` does not cover the server URL
    IssuerMismatch,    // the metadata's `issuer` is not the one it was fetched for
    Registration,      // dynamic client registration refused or answered wrongly
    Callback,          // the callback's state or issuer is wrong, or its code missing
    Refused,           // the authorization server answered the callback with `error`
    Token,             // the token endpoint refused or answered wrongly
    Internal,          // the credential store or another local step failed
  };
  Kind kind = Kind::Discovery;
  std::string message{};
  // The server's error code (`error`) when it gave one.
  std::string oauth_error{};
  // Discovery stopped at an address a server named that is no sign-in
  // address (not https, nor http on loopback): nothing was sent or opened.
  bool refused_address = false;
};

base::Error auth_error(AuthError::Kind kind, std::string message, std::string oauth_error = {});

}  // namespace nuvex::mcp::auth
