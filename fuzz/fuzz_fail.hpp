#pragma once

// The check that stops a harness's run (libFuzzer keeps the input that made it
// stop). The standard library only, so that the media tool's harnesses, which
// link none of nuvex, stop the same way.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace nuvex::fuzz {

[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

#define NUVEX_FUZZ_CHECK(cond, detail)               \
  do {                                               \
    if (!(cond)) ::nuvex::fuzz::fail(#cond, detail); \
  } while (0)

}  // namespace nuvex::fuzz
