#pragma once

// The built-in table of hosted services, compiled in from
// data/provider_metadata.json (see src/CMakeLists.txt).

#include <span>
#include <string_view>

namespace nuvex::canonical {

struct EmbeddedProviderTable {
  std::string_view name;
  std::string_view text;
};

// The one embedded file.
std::span<const EmbeddedProviderTable> embedded_provider_table();

}  // namespace nuvex::canonical
