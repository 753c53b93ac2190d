#include "cmdline/help.hpp"

namespace nuvex::cmdline {

std::string render_help(const Command& root, const std::vector<std::string>&, HelpKind, std::string_view, bool) {
  return root.about + "\n";
}

std::string render_usage(const Command&, const std::vector<std::string>&, std::string_view bin_name, bool) {
  return "Usage: " + std::string(bin_name);
}

std::string render_version(const Command& root) { return root.name + " " + root.version + "\n"; }

}  // namespace nuvex::cmdline
