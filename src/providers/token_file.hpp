#pragma once

// The instant form the subscription sign-ins write into their token files.

#include <chrono>
#include <string>

namespace nuvex::providers {

// RFC 3339 in UTC with "Z", the fraction as short as keeps the instant exact
// (none, 3, 6 or 9 digits).
std::string token_file_instant(std::chrono::system_clock::time_point t);

}  // namespace nuvex::providers
