#pragma once

// What analytics events are cleaned with before they leave the machine:
// the sensitive-text patterns, and the coarse category an error text is
// reported under in place of the text itself.

#include <string>
#include <string_view>

#include "base/json.hpp"

namespace nuvex::otel::posthog {

// `text` with every match of the sensitive patterns (home folders with a
// user name, sk-/pk- keys, key and token values, bearer credentials, e-mail
// addresses, credentials in URLs, UUIDs) replaced by "[REDACTED]", pattern
// after pattern, each on the previous one's result. Bytes that are not UTF-8
// become U+FFFD first; a text a pattern cannot be searched through to the
// end is redacted from where the search gave up.
std::string sanitize_string(std::string_view text);

// `value` with every text inside it sanitised; keys, their order, numbers,
// booleans and null stay as they are.
base::Json sanitize_value(const base::Json& value);

// One of fourteen categories ("network_error", "timeout", "rate_limit",
// "auth_error", "permission_error", "not_found", "provider_error",
// "config_error", "extension_error", "database_error", "migration_error",
// "render_error", "module_error", "unknown_error") by the first rule whose
// words occur in the lower-cased text.
std::string_view classify_error(std::string_view text);

}  // namespace nuvex::otel::posthog
