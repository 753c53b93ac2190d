#pragma once

#include <span>
#include <string_view>

namespace nuvex::sigstore::embedded {

struct File {
  std::string_view name;
  std::string_view text;
};

// Generated at build time from the pinned trusted root.
std::span<const File> files();

}  // namespace nuvex::sigstore::embedded
