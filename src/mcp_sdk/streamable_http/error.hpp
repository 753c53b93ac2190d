#pragma once

// How a message exchange of the streamable-HTTP transport fails. Carried as
// the typed value of a `base::Error`, so that callers far up (the connect
// step deciding on a sign-in) find it with `Error::find`.

#include <string>

#include "base/error.hpp"

namespace nuvex::mcp {

struct StreamableHttpError {
  enum class Kind {
    AuthorizationRequired,  // 401; `challenge` is its WWW-Authenticate
    InsufficientScope,      // 403 whose challenge says error="insufficient_scope"
    UnexpectedResponse,     // `detail`: "HTTP <status>" and the start of the body
    EmptyStream,            // an event stream that ended without any message
    Io,                     // the request itself failed; the cause follows in the chain
  };
  Kind kind = Kind::Io;
  std::string challenge{};
  std::string detail{};

  // "Auth required" / "insufficient scope" (each with ": " and the
  // challenge when there is one), "unexpected server response: " + detail,
  // "empty sse stream", "io error".
  std::string display() const;
};

// The error with the value as its outermost link.
base::Error streamable_http_error(StreamableHttpError value);
// An I/O failure of one request: the kind Io with `cause` below it.
base::Error streamable_http_io_error(base::Error cause);

}  // namespace nuvex::mcp
