#pragma once

// The declarative provider definitions compiled into the program.

#include <span>
#include <string_view>

namespace nuvex::providers::declarative {

// One built-in definition: a label, its JSON text, and what the registry
// reads before it parses the text (taken from the text when the program is
// built): the definition's `name`, and the settings it declares secret
// (`api_key_env`, then each secret `env_vars` entry), separated by spaces.
struct FixedProviderEntry {
  std::string_view file_name;
  std::string_view json;
  std::string_view name;
  std::string_view secret_keys;
};

// In their fixed order; the file names are labels only, never used for lookup.
std::span<const FixedProviderEntry> builtin_provider_entries();

}  // namespace nuvex::providers::declarative
