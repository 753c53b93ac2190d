#include "core/subprocess/git_command.hpp"

namespace nuvex::subprocess {

base::ProcessSpec git_command() {
  return base::ProcessSpec{
      .program = "git",
      .args = {"-c", "safe.bareRepository=explicit", "-c", "core.fsmonitor=false"},
  };
}

}  // namespace nuvex::subprocess
