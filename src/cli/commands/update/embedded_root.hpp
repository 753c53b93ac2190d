#pragma once

// A trusted-root document the build was told to compile in instead of the
// public instance's (NUVEX_RELEASE_TRUSTED_ROOT).

#include <span>
#include <string_view>

namespace nuvex::cli::update {

struct EmbeddedRoot {
  std::string_view name;
  std::string_view text;
};

std::span<const EmbeddedRoot> configured_trusted_root();

}  // namespace nuvex::cli::update
