#pragma once

// The page of the built-in Clock app, with its metadata and requirements
// blocks. It is always served from here, never from the copy on disk.

#include <string_view>

namespace nuvex::nuvex_apps {

inline constexpr std::string_view kClockAppName = "clock";

extern const std::string_view kClockPage;

}  // namespace nuvex::nuvex_apps
