#pragma once

// `nuvex review`: collects the diff of the working tree (or of a range),
// finds the repository's review checks and reviews the change with them,
// by default in parallel child runs of this program.

#include "base/error.hpp"
#include "cli/commands/review/orchestrator.hpp"

namespace nuvex::cli::review {

// Success for every completed review, whatever it found and whichever child
// runs failed. A SIGINT or SIGTERM during the child runs kills every running
// child before the process ends by that signal.
base::Result<void> handle_review(const ReviewOptions& options);

}  // namespace nuvex::cli::review
