#include "core/providers/declarative/fixed_providers.hpp"

namespace nuvex::providers::declarative {

// No definition is compiled in yet; each one becomes an entry of this table.
std::span<const FixedProviderEntry> builtin_provider_entries() { return {}; }

}  // namespace nuvex::providers::declarative
