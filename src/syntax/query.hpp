#pragma once

// Tree-sitter queries: S-expression patterns with @captures, run over a node.
//
// The text predicates #eq?, #not-eq?, #match? and #not-match? are applied
// here (the C library leaves them to its users); a query with any other
// predicate or directive is refused when compiled rather than silently
// matching more than it says.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "syntax/language.hpp"
#include "syntax/node.hpp"

namespace nuvex::syntax {

struct Capture {
  // The capture's name without "@"; valid while the query lives.
  std::string_view name;
  Node node;
  // The index of the pattern that matched, in the order of the query text.
  std::uint32_t pattern;
};

class Captures;

// Immutable once compiled, so one query may run on several threads at once,
// each with its own Captures.
class Query {
 public:
  // Fails naming the offset, line and column of the first error in `source`
  // and what is wrong there (bad syntax, an unknown node kind, field or
  // capture, an impossible pattern, an unsupported predicate, a bad regex).
  static base::Result<Query> compile(const Language& language, std::string_view source);

  Query(Query&&) noexcept;
  Query& operator=(Query&&) noexcept;
  ~Query();

  std::uint32_t pattern_count() const;
  // Where pattern `pattern` begins in the query's source, in bytes.
  std::uint32_t pattern_start(std::uint32_t pattern) const;

  // The captures of every match below `node`, in the order of the text.
  // The query and the node's tree must outlive the result.
  Captures captures(const Node& node) const;

 private:
  friend class Captures;
  struct Impl;
  explicit Query(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A pull over a query's captures; also an input range:
// `for (const Capture& c : query.captures(root))`.
class Captures {
 public:
  Captures(Captures&&) noexcept;
  Captures& operator=(Captures&&) noexcept;
  ~Captures();

  std::optional<Capture> next();

  class iterator {
   public:
    using value_type = Capture;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(Captures* owner) : owner_(owner), current_(owner->next()) {}
    const Capture& operator*() const { return *current_; }
    const Capture* operator->() const { return &*current_; }
    iterator& operator++() {
      current_ = owner_->next();
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator& it, std::default_sentinel_t) { return !it.current_; }

   private:
    Captures* owner_ = nullptr;
    std::optional<Capture> current_;
  };
  iterator begin() { return iterator(this); }
  std::default_sentinel_t end() { return {}; }

 private:
  friend class Query;
  struct Impl;
  explicit Captures(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nuvex::syntax
