#pragma once

// Reading a WWW-Authenticate header value (RFC 9110 section 11.6.1) for the
// Bearer challenge an OAuth-protected resource sends (RFC 6750, RFC 9728).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvex::mcp::auth {

struct BearerChallenge {
  // Parameter names in lower case, values unquoted, in header order.
  std::vector<std::pair<std::string, std::string>> params;

  std::optional<std::string> param(std::string_view name) const;
  std::optional<std::string> resource_metadata() const { return param("resource_metadata"); }
  std::optional<std::string> error() const { return param("error"); }
  // The "scope" parameter split at white space; empty without one.
  std::vector<std::string> scopes() const;
};

// The first Bearer challenge of the value (scheme compared without regard to
// case); nullopt when there is none. Malformed parameters end the reading of
// that challenge and keep what came before them.
std::optional<BearerChallenge> parse_bearer_challenge(std::string_view header_value);

}  // namespace nuvex::mcp::auth
