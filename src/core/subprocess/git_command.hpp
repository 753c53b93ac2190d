#pragma once

// Every git child the agent starts for its own work (plugin clones, shared
// recipes, review queries) is built here, so all of them run with the same
// per-invocation overrides, whatever the user's or the repository's own git
// configuration says: no implicit bare repositories (a cloned repository
// could embed one to run its hooks) and no fsmonitor daemon (a program named
// by repository configuration).

#include "base/process.hpp"

namespace nuvex::subprocess {

// "git" (found on PATH) with "-c", "safe.bareRepository=explicit", "-c",
// "core.fsmonitor=false"; the caller appends the subcommand and chooses the
// working directory.
base::ProcessSpec git_command();

}  // namespace nuvex::subprocess
