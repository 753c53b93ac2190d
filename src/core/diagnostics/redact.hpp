#pragma once

// Credentials taken out of log text before it is shown to a model or pasted
// into a report: the values of authorization, API-key and cookie headers
// (as header lines or JSON members, any letter case), the credential after
// "Bearer" or "Basic", and the values of secret-bearing URL query parameters
// become "[REDACTED]".

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace nuvex::diagnostics {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// `text` with every such value replaced; everything else stays as it was.
std::string redact_secrets(std::string_view text);

// `redact_secrets`, and besides the patterns every occurrence of the values
// of the secrets this program holds, wherever they stand: a key pasted into
// a prompt or echoed by a server has no header around it to be found by.
class SecretRedactor {
 public:
  // Shorter values are not looked for: replacing every "abc" of a report
  // would leave it unreadable, and such a value protects nothing anyway.
  static constexpr std::size_t kMinKnownLength = 6;

  SecretRedactor() = default;
  explicit SecretRedactor(std::vector<std::string> known_values);

  std::string redact(std::string_view text) const;
  // Every string of `value` through `redact`, and the whole value of a member
  // named as a credential header; whether anything was replaced.
  bool redact_json(base::Json& value) const;

 private:
  std::vector<std::string> known_;  // longest first, so a value inside another goes with it
};

}  // namespace nuvex::diagnostics
