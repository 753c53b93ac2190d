#pragma once

// Regular expressions on PCRE2 (JIT where available). Patterns are UTF-8;
// "$" matches only at the very end of the text unless Multiline is set.
//
// Every match attempt is bounded: PCRE2 gives up when it runs out of its
// backtracking budget or of stack (a 1 MiB JIT stack per thread). `find`,
// `is_match` and `Cursor::next` report that as no match, as they do a subject
// that is not valid UTF-8; the `try_` forms fail instead, for callers that
// must not take "could not tell" for "no".

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace nuvex::base {

class Regex {
 public:
  enum Flags : unsigned {
    None = 0,
    CaseInsensitive = 1u << 0,
    DotAll = 1u << 1,    // "." also matches line breaks
    Multiline = 1u << 2, // "^" and "$" match at line breaks
  };

  // A match: the whole match at index 0, then each capture group; an unset
  // group is nullopt. Offsets are byte offsets into the subject.
  struct Match {
    struct Group {
      std::size_t begin;
      std::size_t end;
    };
    std::vector<std::optional<Group>> groups;
    std::string_view subject;

    std::optional<std::string_view> group(std::size_t i) const;
    std::optional<std::string_view> named(const Regex& re, std::string_view name) const;
    std::size_t begin() const { return groups[0]->begin; }
    std::size_t end() const { return groups[0]->end; }
  };

  static Result<Regex> compile(std::string_view pattern, unsigned flags = None);

  // First match at or after byte offset `start`.
  std::optional<Match> find(std::string_view subject, std::size_t start = 0) const;
  // Whether there is a match anywhere; allocates nothing, so hot paths (schema
  // `pattern` checks) can call it per value.
  bool is_match(std::string_view subject) const;
  // As above, but failing with PCRE2's reason when the search gave up or the
  // subject is not valid UTF-8.
  Result<std::optional<Match>> try_find(std::string_view subject, std::size_t start = 0) const;
  Result<bool> try_is_match(std::string_view subject) const;
  // Index of a named group, or nullopt.
  std::optional<std::size_t> group_index(std::string_view name) const;

  // Repeated matching over text already known to be valid UTF-8, reusing one
  // match block: `find` checks the whole subject on every call, which makes a
  // scan of a long text through all its matches quadratic. Not thread-safe;
  // one cursor per thread.
  class Cursor {
   public:
    explicit Cursor(const Regex& re);
    ~Cursor();
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;

    // Span of the whole match for the first match at or after byte `start`.
    // `subject` must be valid UTF-8 and `start` a character boundary.
    std::optional<Match::Group> next(std::string_view subject, std::size_t start);
    // The whole match with its groups, or PCRE2's reason when it gave up;
    // same conditions on `subject` and `start`.
    Result<std::optional<Match>> try_next(std::string_view subject, std::size_t start);

   private:
    struct State;
    std::unique_ptr<State> state_;
  };

 private:
  struct Impl;
  explicit Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace nuvex::base
