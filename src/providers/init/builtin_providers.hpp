#pragma once

// The provider kinds declared in code, registered in a fixed order, and the
// cleanups of the kinds that keep login tokens outside the process.

#include "providers/registry.hpp"

namespace nuvex::providers::init {

// The 35 kinds; none of their names collide.
void register_builtin_providers(ProviderRegistry& registry);

// Must follow `register_builtin_providers`: a cleanup for a missing name is
// dropped.
void attach_builtin_cleanups(ProviderRegistry& registry);

}  // namespace nuvex::providers::init
