#pragma once

// The string formats that can be asserted. Each check is strict about the
// syntax of its RFC but knows nothing of the outside world (no DNS, no
// registered schemes).

#include <cstdint>
#include <optional>
#include <string_view>

namespace nuvex::json_schema {

enum class FormatKind : std::uint8_t { DateTime, Date, Time, Email, Uri, Uuid, Ipv4 };

std::optional<FormatKind> format_kind(std::string_view name);

bool matches_format(FormatKind kind, std::string_view text);

}  // namespace nuvex::json_schema
