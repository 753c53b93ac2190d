#pragma once

// The declarative provider definitions compiled into the program.

#include <span>
#include <string_view>

namespace nuvex::providers::declarative {

// One built-in definition: a label and its JSON text.
struct FixedProviderEntry {
  std::string_view file_name;
  std::string_view json;
};

// In their fixed order; the file names are labels only, never used for lookup.
std::span<const FixedProviderEntry> builtin_provider_entries();

}  // namespace nuvex::providers::declarative
