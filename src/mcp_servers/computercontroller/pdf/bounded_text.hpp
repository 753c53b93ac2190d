#pragma once

// The pages' text of a PDF read in a child process that the kernel stops
// once a page has used its processor time or the child has grown by its
// memory. Forms that draw each other make millions of drawings from a page
// of a few hundred bytes, and the text reader offers no way to stop a walk
// once it has begun: a child can be ended whatever it is doing, and what it
// holds goes with it.

#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace nuvex::mcp_servers::computercontroller::pdf {

struct TextBounds {
  int page_cpu_seconds = 10;
  std::size_t memory_bytes = 1ull << 30;  // above the address space at the start
  std::size_t text_bytes = 256ull << 20;  // all pages together
  int wall_seconds = 120;                 // a child held from outside is not waited on for ever
};

// What `read` returns for each of `pages` pages (from 0), computed in a
// child within `bounds`. `read` must not lock what another thread may hold
// (no logging); it runs in a copy of the process forked from this thread.
base::Result<std::vector<std::string>> read_pages_bounded(int pages, const std::function<std::string(int)>& read,
                                                          const TextBounds& bounds);

}  // namespace nuvex::mcp_servers::computercontroller::pdf
