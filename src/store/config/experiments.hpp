#pragma once

// Named feature switches under the "experiments" key of the user's settings.
// Only switches the program knows are reported; a stored name it does not
// know is dropped when the section is read, and so disappears from the file
// at the next write.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace nuvex::config {

class ExperimentManager {
 public:
  // Every known experiment with its switch; an unreadable section is empty.
  static std::vector<std::pair<std::string, bool>> get_all();
  // Writes the known switches plus this one into the user file.
  static base::Result<void> set_enabled(std::string_view name, bool enabled);
};

}  // namespace nuvex::config
