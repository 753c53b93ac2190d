#pragma once

// Credentials taken out of log text before it is shown to a model or pasted
// into a report: the values of authorization, API-key and cookie headers
// (as header lines or JSON members, any letter case) and of secret-bearing
// URL query parameters become "[REDACTED]".

#include <string>
#include <string_view>

namespace nuvex::diagnostics {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// `text` with every such value replaced; everything else stays as it was.
std::string redact_secrets(std::string_view text);

}  // namespace nuvex::diagnostics
