#pragma once

// What the source parser finds in one file: its functions, classes, imports
// and call sites. The call graph and the analysis views read these records.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nuvex::tools::analyze {

// A function or class definition.
struct Symbol {
  std::string name;
  // 1-based line of the name.
  std::uint32_t line = 0;
  // For a function, the name of its enclosing class; never set for a class.
  std::optional<std::string> parent;
  // For a function, its short signature ("(a: i32)->bool"); for a class, its
  // bases and fields ("(Base) {x,y}").
  std::optional<std::string> detail;

  friend bool operator==(const Symbol&, const Symbol&) = default;
};

// One imported module, normalised ("std::collections::HashMap", "os.path",
// "./util"), with how often that text is imported in the file (at least 1).
struct Import {
  std::string path;
  std::uint32_t count = 1;

  friend bool operator==(const Import&, const Import&) = default;
};

// A call site.
struct Call {
  // The enclosing function's name; "init" or "deinit" inside a Swift
  // initialiser or deinitialiser; "<module>" at top level.
  std::string caller;
  // The callee as written, possibly qualified ("Config::load").
  std::string callee;
  // 1-based line of the callee's name.
  std::uint32_t line = 0;

  friend bool operator==(const Call&, const Call&) = default;
};

struct FileAnalysis {
  // The path the parser was given, unchanged.
  std::filesystem::path path;
  // The language's name: "rust", "python", "javascript", "typescript", "tsx",
  // "go", "java", "kotlin", "swift" or "ruby".
  std::string language;
  // Newlines, plus one for a last line without one; 0 for an empty file.
  std::size_t loc = 0;
  std::vector<Symbol> functions;
  std::vector<Symbol> classes;
  // In order of first appearance, each text once.
  std::vector<Import> imports;
  // In the order the call query yields them.
  std::vector<Call> calls;

  friend bool operator==(const FileAnalysis&, const FileAnalysis&) = default;
};

}  // namespace nuvex::tools::analyze
