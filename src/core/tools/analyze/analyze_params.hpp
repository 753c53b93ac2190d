#pragma once

// The arguments of the `analyze` tool and the schema the model sees for them.

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"

namespace nuvex::tools::analyze {

struct AnalyzeParams {
  std::string path;
  // A symbol name: the call-graph view.
  std::optional<std::string> focus;
  // Levels below the root that are collected; 0 is no limit.
  std::uint32_t max_depth = 3;
  // Steps of the call chains; 0 shows the definitions only.
  std::uint32_t follow_depth = 2;
  // Return a view past the output limit.
  bool force = false;
};

// Unknown keys are ignored and a null `focus` is absent; a missing `path` or
// a value of the wrong type (null for the numbers and `force` included)
// fails with the record reader's text.
base::Result<AnalyzeParams> read_analyze_params(base::Json arguments);

base::Json analyze_params_schema();

}  // namespace nuvex::tools::analyze
