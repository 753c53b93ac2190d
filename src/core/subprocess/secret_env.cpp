#include "core/subprocess/secret_env.hpp"

#include "providers/init/registry_cell.hpp"

namespace nuvex::subprocess {

std::vector<std::string> secret_environment_names() { return providers::init::secret_environment_names(); }

}  // namespace nuvex::subprocess
