#pragma once

// What a test keeps of the environment it was started in: how programs are
// found and run (the search path, the temp folder, the terminal type, the
// locale and time zone, the sanitizers' options). Everything else may be a
// user's own (their provider, its key and host, their settings and folders)
// and is kept away from what a test runs, so that the tests pass in any
// shell.

#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

namespace nuvex::fakes {

inline bool kept_from_test_env(std::string_view name) {
  for (std::string_view kept : {"PATH", "TMPDIR", "TERM", "TZ", "LANG", "LANGUAGE"})
    if (name == kept) return true;
  return name.starts_with("LC_") || name.ends_with("SAN_OPTIONS");
}

// The names of this process's environment that a test does not keep.
inline std::vector<std::string> names_not_kept() {
  std::vector<std::string> names;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (!kept_from_test_env(name)) names.emplace_back(name);
  }
  return names;
}

}  // namespace nuvex::fakes
