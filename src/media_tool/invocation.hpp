#pragma once

// One start of the program as the modes see it.

#include <string>
#include <vector>

#include "media_tool/confine.hpp"

namespace vestrel {

struct Invocation {
  // The arguments after the program path; [0] is the mode.
  std::vector<std::string> args;
  // The program path as started (argument 0).
  std::string program;
  Root root;
  // Argument 3 with its symbolic links resolved.
  std::string input;
};

}  // namespace vestrel
