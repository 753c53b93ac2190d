#pragma once

// The source parser: one file's text in, its FileAnalysis out, for the ten
// languages of languages.hpp.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/tools/analyze/types.hpp"

namespace nuvex::tools::analyze {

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

// How much of each file the parser reads out, besides its path, language
// and lines.
enum class Extract : std::uint8_t {
  // Everything: what the details of a file show.
  all,
  // The names and lines of functions and classes, and the call sites: what
  // the call graph needs. No imports, enclosing classes or signatures.
  graph,
  // The names and lines of functions and classes only: what the directory
  // overview counts.
  outline,
};

// Reads `path` whole and analyses it; nothing when it cannot be read, is not
// valid UTF-8 (binary files) or `Parser::analyze_file` yields nothing.
std::optional<FileAnalysis> analyze_path(const std::filesystem::path& path, Extract extract = Extract::all);

// A source of paths: calls its argument once for each path, in order.
using PathSource = std::function<void(const std::function<void(std::filesystem::path)>&)>;

struct SourceAnalysis {
  // In the order of the source, leaving out the files that could not be
  // analysed.
  std::vector<FileAnalysis> files;
  // How many paths the source yielded.
  std::size_t collected = 0;
};

// `analyze_path` of every path `source` yields, on threads of its own (the
// calling thread among them, after it has run the source), so it is safe to
// call from a pool thread. Parsing starts while the source still runs. At
// most `max_threads` threads (0: one per processor).
SourceAnalysis analyze_source(const PathSource& source, Extract extract, std::size_t max_threads = 0);

// `analyze_source` over `paths`, on min(processors, paths) threads.
std::vector<FileAnalysis> analyze_paths(std::span<const std::filesystem::path> paths, Extract extract = Extract::all);

}  // namespace nuvex::tools::analyze
