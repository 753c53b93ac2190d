#pragma once

#include <optional>
#include <string>

namespace nuvex::net {

// A failure of the HTTP client, classified the way callers branch on it.
struct HttpError {
  enum class Kind { Builder, Request, Redirect, Status, Body, Decode, Upgrade };

  Kind kind = Kind::Request;
  bool timeout = false;
  bool connect = false;
  std::optional<int> status;      // for Kind::Status
  std::optional<std::string> url; // the request URL, when known
  std::string message;            // the client's own description
};

}  // namespace nuvex::net
