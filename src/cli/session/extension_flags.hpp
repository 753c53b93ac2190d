#pragma once

// The naming rules of extensions given on the command line (or after
// /extension): the optional "name:" prefix of a stdio value, and the name
// made from a whole command line when two extensions would share one. The
// parsers themselves are `CliSession::parse_*_extension(s)`.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvex::cli {

struct ExtensionNamePrefix {
  // Already a key (`name_to_key`); absent when the text has no prefix.
  std::optional<std::string> name;
  // Everything after the ':' (untrimmed), or the whole text.
  std::string rest;
};

// "files:npx -y srv" gives "files" and "npx -y srv". A prefix is at least two
// ASCII letters, digits, '-' or '_' and must be followed by something other
// than white space that does not begin with "//", so that neither a drive
// letter ("C:") nor a URL scheme ("http://") is read as a name.
ExtensionNamePrefix split_extension_name_prefix(std::string_view text);

// The command's file name and every argument, leading dashes dropped, joined
// with '_' and turned into a key with single, untrimmed '_' separators; cut to
// its last 32 characters (dropping the cut-off word) when longer. May be
// empty.
std::string derive_extension_name_from_command(std::string_view cmd, const std::vector<std::string>& args);

// The last component of `cmd` read as a path, when it has a usable one.
std::optional<std::string> command_file_name(std::string_view cmd);

}  // namespace nuvex::cli
