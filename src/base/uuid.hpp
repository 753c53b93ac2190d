#pragma once

#include <string>

namespace nuvex::base {

// A random (version 4) UUID from the kernel's CSPRNG, lower-case and
// hyphenated: "xxxxxxxx-xxxx-4xxx-Nxxx-xxxxxxxxxxxx" with N one of 8, 9, a, b.
std::string uuid_v4();

// A time-ordered (version 7) UUID in the same text form: the first 48 bits
// are the Unix time in milliseconds, the version digit is 7, the rest is
// random but for a 12-bit sequence that keeps ids made in one process in
// creation order, also several within one millisecond (the clock running
// back counts as no time passing).
std::string uuid_v7();

}  // namespace nuvex::base
