#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmdline/command.hpp"

// Help and usage texts of a command tree.
namespace nuvex::cmdline {

enum class HelpKind {
  Short,  // -h: one-line help texts
  Long,   // --help and `help`: long help texts where they exist
};

// The help of the command reached from `root` by `path` (canonical names or
// aliases; empty for the root). `bin_name` replaces the root's name in the
// usage line. Unknown path elements stop the walk at the last known command.
std::string render_help(const Command& root, const std::vector<std::string>& path, HelpKind kind,
                        std::string_view bin_name, bool styled = false);

// "Usage: <bin> <sub> [OPTIONS] <ARG>" for that command (without a newline).
std::string render_usage(const Command& root, const std::vector<std::string>& path, std::string_view bin_name,
                         bool styled = false);

// "<name> <version>\n" of the root.
std::string render_version(const Command& root);

}  // namespace nuvex::cmdline
