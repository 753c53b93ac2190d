#pragma once

// A matcher for git's ignore-file syntax. Patterns are collected line by line
// into a builder rooted at one directory and are all taken relative to that
// root, whichever file they came from; paths are answered relative to it too.
//
// The syntax is git's: blank lines and "#" comments, "!" negation, "\"
// escapes, trailing spaces dropped unless escaped, a trailing "/" for
// directories only, a "/" anywhere but at the end anchoring the pattern to
// the root (else it matches a name at any depth), "*", "?", bracket classes
// with ranges, "!"/"^" negation and [:name:] classes, and the "**" forms
// ("**/x", "x/**", "x/**/y"). Like git, a path below an ignored directory is
// ignored whatever later patterns say, as git never looks inside it.

#include <bitset>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace nuvex::gitignore {

namespace detail {
// One step of a compiled pattern; matching is on bytes, as git's is.
struct Token {
  enum class Kind {
    Byte,     // the byte `byte`
    Set,      // one byte of `set` ("?" and bracket classes; never "/")
    Star,     // any run of bytes without "/"
    AnyDirs,  // nothing, or any run ending in "/" (a leading "**/" and the tail of "/**/")
    AnyPlus,  // one byte or more, "/" included (a trailing "/**")
    AnyAll,   // any run, "/" included (a pattern that is "**" alone)
  };
  Kind kind;
  unsigned char byte = 0;
  std::bitset<256> set;
};

struct Pattern {
  std::vector<Token> tokens;
  bool negated = false;
  bool dir_only = false;
  bool anchored = false;  // matched against the whole path, not only the last name
};
}  // namespace detail

// What the patterns say of one path: the last pattern that matches it
// ignores it, re-includes it ("!"), or no pattern matches.
enum class Verdict { None, Ignored, Included };

class Gitignore {
 public:
  // Ignores nothing.
  static Gitignore empty(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }
  std::size_t pattern_count() const { return patterns_.size(); }

  // Whether `path` (absolute, or relative to the root) is ignored. Paths
  // outside the root, and the root itself, never are.
  bool is_ignored(const std::filesystem::path& path, bool is_dir) const;
  // Whether the patterns ignore `path` itself, its folders not consulted:
  // for a walker that tests each level before going down, and that may be
  // started inside an ignored folder on purpose.
  bool matched(const std::filesystem::path& path, bool is_dir) const;
  // `matched` with the re-included case told apart, for a caller that layers
  // several sets of patterns and lets the first that has a say decide.
  Verdict verdict(const std::filesystem::path& path, bool is_dir) const;

 private:
  friend class GitignoreBuilder;
  explicit Gitignore(std::filesystem::path root, std::vector<detail::Pattern> patterns);
  // The verdict of the last pattern that matches: +1 ignored, -1 re-included, 0 none.
  int last_match(std::string_view relative, bool is_dir) const;

  std::filesystem::path root_;
  std::vector<detail::Pattern> patterns_;
};

class GitignoreBuilder {
 public:
  explicit GitignoreBuilder(std::filesystem::path root);

  // Adds one line of an ignore file. A pattern git could never match (an
  // unclosed "[" class, a dangling "\") is an error and adds nothing.
  base::Result<void> add_line(std::string_view line);
  // Adds every line of the file at `path`, or none of them: an unreadable
  // file or one bad line is an error.
  base::Result<void> add_file(const std::filesystem::path& path);

  Gitignore build() &&;

 private:
  std::filesystem::path root_;
  std::vector<detail::Pattern> patterns_;
};

}  // namespace nuvex::gitignore
