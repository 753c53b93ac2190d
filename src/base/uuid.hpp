#pragma once

#include <string>

namespace nuvex::base {

// A random (version 4) UUID from the kernel's CSPRNG, lower-case and
// hyphenated: "xxxxxxxx-xxxx-4xxx-Nxxx-xxxxxxxxxxxx" with N one of 8, 9, a, b.
std::string uuid_v4();

}  // namespace nuvex::base
