#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace nuvex::net {

// A failure of the HTTP client, classified the way callers branch on it.
struct HttpError {
  enum class Kind { Builder, Request, Redirect, Status, Body, Decode, Upgrade };

  Kind kind = Kind::Request;
  bool timeout = false;
  bool connect = false;
  std::optional<int> status;      // for Kind::Status
  std::optional<std::string> url; // the request URL, when known
  // For a body cut off by the client's read time-out: how long nothing came.
  std::optional<std::chrono::seconds> silent_for;
  std::string message;            // the client's own description
};

// `url` without user name, password, query and fragment, cut by text alone:
// for URLs no parser accepts, which may still carry secrets.
inline std::string strip_url_secrets(std::string_view url) {
  std::string_view rest = url.substr(0, url.find_first_of("?#"));
  std::string out;
  if (auto scheme_end = rest.find("//"); scheme_end != std::string_view::npos) {
    out = rest.substr(0, scheme_end + 2);
    rest.remove_prefix(scheme_end + 2);
    const auto authority_end = std::min(rest.find('/'), rest.size());
    if (auto at = rest.substr(0, authority_end).rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  }
  out += rest;
  return out;
}

}  // namespace nuvex::net
