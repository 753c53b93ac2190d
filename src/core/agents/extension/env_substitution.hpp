#pragma once

#include "store/config/env_substitution.hpp"

namespace nuvex::agents::extension {

using config::substitute_env_vars;

}  // namespace nuvex::agents::extension
