#pragma once

// What a maintainer needs to know of the machine and the settings before
// reading a problem report: the program's version, the system it runs on,
// and the provider, model and extensions the settings choose.

#include <optional>
#include <string>
#include <vector>

namespace nuvex::diagnostics {

struct SystemInfo {
  std::string app_version;
  // The family the program was built for, lower case ("linux").
  std::string os;
  // As the running kernel reports it; "unknown" when it cannot be read.
  std::string os_version;
  std::string architecture;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  // Names of the extensions the settings enable, in the settings' order.
  std::vector<std::string> enabled_extensions;

  // Reads the settings and the kernel; a lookup that fails leaves its field
  // absent or "unknown". Never fails.
  static SystemInfo collect();

  // Eight lines, each ended by a line feed; the last one carries the time of
  // the call.
  std::string to_text() const;
};

}  // namespace nuvex::diagnostics
