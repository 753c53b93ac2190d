#pragma once

// The source parser: one file's text in, its FileAnalysis out, for the ten
// languages of languages.hpp.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/platform_extensions/analyze/types.hpp"

namespace nuvex::agents::platform_extensions::analyze {

class Parser {
 public:
  // Nothing when the path's extension names no language or the text yields
  // no tree. Malformed source still gives whatever the queries find. A pure
  // function of its arguments; safe on any number of threads at once.
  static std::optional<FileAnalysis> analyze_file(const std::filesystem::path& path, std::string_view source);
};

// The module an import statement names: "use std::{fs, io};" gives "std",
// "from os.path import join" gives "os.path", "import { a } from './util';"
// gives "./util", "require 'json'" gives "json".
std::string normalize_import(std::string_view text);

// `text` when it has at most 30 bytes, else its longest prefix of at most 27
// bytes that ends on a character boundary and "...".
std::string truncate(std::string_view text);

// Reads `path` whole and analyses it; nothing when it cannot be read, is not
// valid UTF-8 (binary files) or `Parser::analyze_file` yields nothing.
std::optional<FileAnalysis> analyze_path(const std::filesystem::path& path);

// `analyze_path` of every path, on min(processors, paths) threads of its own
// (the calling thread among them), so it is safe to call from a pool thread.
// The result keeps the order of `paths` and leaves out the files that could
// not be analysed.
std::vector<FileAnalysis> analyze_paths(std::span<const std::filesystem::path> paths);

}  // namespace nuvex::agents::platform_extensions::analyze
