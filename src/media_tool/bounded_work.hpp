#pragma once

// Work on a hostile file whose cost the file sets (a PDF page whose forms
// draw each other, ten times a level), done in a child process that the
// kernel stops once it has used its processor time or grown by its memory:
// a library call that will not return by itself can still be ended, and
// whatever it holds goes with the child.

#include <cstddef>
#include <functional>
#include <string>

#include "media_tool/failure.hpp"

namespace vestrel {

struct WorkBounds {
  int cpu_seconds = 0;
  std::size_t memory_bytes = 0;   // above the address space at the start
  std::size_t result_bytes = 0;   // what the work may hand back
  int wall_seconds = 0;           // a child stopped from outside is not waited on for ever
};

// What `work` returns, computed in a child process within `bounds`. Past a
// bound the failure is "`what` exceeds ..." naming it; a child that ends
// otherwise without its answer gives `broken`.
Result<std::string> run_bounded(const std::function<Result<std::string>()>& work, const WorkBounds& bounds,
                                const std::string& what, const std::string& broken);

}  // namespace vestrel
