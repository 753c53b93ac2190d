#pragma once

// The agents' name for the secret variables withheld from the children they
// start; the list itself lives with the other child-process helpers.

#include "core/subprocess/secret_env.hpp"

namespace nuvex::agents {

using subprocess::secret_environment_names;

}  // namespace nuvex::agents
