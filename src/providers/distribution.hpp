#pragma once

// The desktop host's desktop-only mode (VELMORA_VODEVER_ONLY exactly "1")
// offers one provider, its bridge "custom_velmora"; every other name may be
// neither listed nor created. The environment is read at every check, so a
// change takes effect at the next one.

#include <string_view>

#include "base/error.hpp"

namespace nuvex::providers {

// Fails with "В VelmoRA Vodever доступен только VelmoRA." for a refused name.
base::Result<void> ensure_distribution_provider(std::string_view provider_name);

bool distribution_provider_allowed(std::string_view provider_name);

}  // namespace nuvex::providers
