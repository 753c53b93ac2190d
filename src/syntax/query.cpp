#include "syntax/query.hpp"

#include <tree_sitter/api.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/regex.hpp"

namespace nuvex::syntax {
namespace {

// A text predicate of one pattern: the text of `capture` compared with a
// literal, another capture's text, or a regular expression.
struct Predicate {
  bool negated = false;
  std::uint32_t capture = 0;
  std::optional<std::uint32_t> other_capture;
  std::string literal;
  std::optional<base::Regex> regex;
};

Node node_of(TSNode node, std::string_view source) { return Node(std::bit_cast<Node::Raw>(node), source); }

// "line L, column C (offset N)", one-based, for a byte offset into `text`.
std::string where(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  auto before = text.substr(0, offset);
  auto line = std::count(before.begin(), before.end(), '\n') + 1;
  auto line_start = before.rfind('\n');
  auto column = offset - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
  return fmt::format("line {}, column {} (offset {})", line, column, offset);
}

// The name the runtime points at for an unknown node kind, field or capture.
std::string_view word_at(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return {};
  auto rest = text.substr(offset);
  auto end = std::find_if(rest.begin(), rest.end(), [](char c) {
    return !(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.');
  });
  return rest.substr(0, static_cast<std::size_t>(end - rest.begin()));
}

std::string describe(TSQueryError kind, std::string_view text, std::uint32_t offset) {
  auto at = where(text, offset);
  switch (kind) {
    case TSQueryErrorNodeType: return fmt::format("unknown node kind `{}` at {}", word_at(text, offset), at);
    case TSQueryErrorField: return fmt::format("unknown field `{}` at {}", word_at(text, offset), at);
    case TSQueryErrorCapture: return fmt::format("unknown capture `{}` at {}", word_at(text, offset), at);
    case TSQueryErrorStructure: return fmt::format("impossible pattern at {}", at);
    case TSQueryErrorLanguage: return "the grammar's ABI version does not support queries";
    case TSQueryErrorSyntax:
    case TSQueryErrorNone: break;
  }
  return fmt::format("syntax error at {}", at);
}

}  // namespace

struct Query::Impl {
  explicit Impl(TSQuery* query) : query(query) {}
  ~Impl() { ts_query_delete(query); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  std::string_view capture_name(std::uint32_t id) const {
    std::uint32_t length = 0;
    const char* name = ts_query_capture_name_for_id(query, id, &length);
    return {name, length};
  }

  std::string_view string_value(std::uint32_t id) const {
    std::uint32_t length = 0;
    const char* value = ts_query_string_value_for_id(query, id, &length);
    return {value, length};
  }

  base::Result<void> read_predicates(std::string_view text);
  bool satisfies(const TSQueryMatch& match, std::string_view source) const;

  TSQuery* query;
  // One list per pattern.
  std::vector<std::vector<Predicate>> predicates;
};

base::Result<void> Query::Impl::read_predicates(std::string_view text) {
  auto patterns = ts_query_pattern_count(query);
  predicates.resize(patterns);
  for (std::uint32_t pattern = 0; pattern < patterns; ++pattern) {
    std::uint32_t count = 0;
    const TSQueryPredicateStep* steps = ts_query_predicates_for_pattern(query, pattern, &count);
    auto at = [&] { return where(text, ts_query_start_byte_for_pattern(query, pattern)); };
    // Each predicate is a run of steps ended by a Done step; the first step
    // is the predicate's name.
    for (std::uint32_t begin = 0; begin < count;) {
      std::uint32_t end = begin;
      while (end < count && steps[end].type != TSQueryPredicateStepTypeDone) ++end;
      std::span<const TSQueryPredicateStep> args(steps + begin + 1, end - begin - 1);
      auto name = string_value(steps[begin].value_id);
      begin = end + 1;

      Predicate p;
      bool is_eq = name == "eq?" || name == "not-eq?";
      bool is_match = name == "match?" || name == "not-match?";
      if (!is_eq && !is_match)
        return base::fail(fmt::format("unsupported predicate `#{}` in the pattern at {}", name, at()));
      p.negated = name.starts_with("not-");
      if (args.size() != 2 || args[0].type != TSQueryPredicateStepTypeCapture)
        return base::fail(fmt::format("`#{}` takes a capture and a {} in the pattern at {}", name,
                                      is_eq ? "capture or string" : "regex", at()));
      p.capture = args[0].value_id;
      if (args[1].type == TSQueryPredicateStepTypeCapture) {
        if (is_match)
          return base::fail(fmt::format("`#{}` takes a regex, not a capture, in the pattern at {}", name, at()));
        p.other_capture = args[1].value_id;
      } else if (is_eq) {
        p.literal = string_value(args[1].value_id);
      } else {
        auto regex = base::Regex::compile(string_value(args[1].value_id));
        if (!regex)
          return std::unexpected(
              std::move(regex).error().context(fmt::format("bad regex in `#{}` in the pattern at {}", name, at())));
        p.regex = std::move(*regex);
      }
      predicates[pattern].push_back(std::move(p));
    }
  }
  return {};
}

// A predicate holds when every node of its capture passes (so it holds when
// the capture caught nothing, as with an optional part of a pattern).
bool Query::Impl::satisfies(const TSQueryMatch& match, std::string_view source) const {
  std::span<const TSQueryCapture> captures(match.captures, match.capture_count);
  auto first_text = [&](std::uint32_t capture) -> std::optional<std::string_view> {
    for (const auto& c : captures)
      if (c.index == capture) return node_of(c.node, source).text();
    return std::nullopt;
  };
  for (const Predicate& p : predicates[match.pattern_index]) {
    for (const auto& c : captures) {
      if (c.index != p.capture) continue;
      auto text = node_of(c.node, source).text();
      bool holds;
      if (p.regex) {
        holds = p.regex->is_match(text);
      } else if (p.other_capture) {
        auto other = first_text(*p.other_capture);
        if (!other) continue;
        holds = text == *other;
      } else {
        holds = text == p.literal;
      }
      if (holds == p.negated) return false;
    }
  }
  return true;
}

Query::Query(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Query::Query(Query&&) noexcept = default;
Query& Query::operator=(Query&&) noexcept = default;
Query::~Query() = default;

base::Result<Query> Query::compile(const Language& language, std::string_view source) {
  if (source.size() > std::numeric_limits<std::uint32_t>::max()) return base::fail("query text is too large");
  std::uint32_t offset = 0;
  TSQueryError kind = TSQueryErrorNone;
  TSQuery* query =
      ts_query_new(language.ts(), source.data(), static_cast<std::uint32_t>(source.size()), &offset, &kind);
  if (!query) return base::fail(fmt::format("invalid query: {}", describe(kind, source, offset)));
  auto impl = std::make_unique<Impl>(query);
  if (auto read = impl->read_predicates(source); !read)
    return std::unexpected(std::move(read).error().context("invalid query"));
  return Query(std::move(impl));
}

std::uint32_t Query::pattern_count() const { return ts_query_pattern_count(impl_->query); }

std::uint32_t Query::pattern_start(std::uint32_t pattern) const {
  return ts_query_start_byte_for_pattern(impl_->query, pattern);
}

namespace {

// Cursors kept for reuse by the thread that last ran one: a cursor's state
// arrays grow to what its queries need, and a thread that runs a query over
// many trees then allocates them once.
class CursorCache {
 public:
  CursorCache() = default;
  CursorCache(const CursorCache&) = delete;
  CursorCache& operator=(const CursorCache&) = delete;
  ~CursorCache() {
    for (TSQueryCursor* cursor : free_) ts_query_cursor_delete(cursor);
  }

  TSQueryCursor* take() {
    if (free_.empty()) return ts_query_cursor_new();
    TSQueryCursor* cursor = free_.back();
    free_.pop_back();
    return cursor;
  }

  void give_back(TSQueryCursor* cursor) {
    if (free_.size() < kKept) {
      free_.push_back(cursor);
      return;
    }
    ts_query_cursor_delete(cursor);
  }

 private:
  static constexpr std::size_t kKept = 4;
  std::vector<TSQueryCursor*> free_;
};

CursorCache& cursor_cache() {
  thread_local CursorCache cache;
  return cache;
}

}  // namespace

struct Captures::Impl {
  Impl(const Query::Impl& query, std::string_view source) : query(query), source(source) {}
  // Captures may end on another thread than the one that began them; the
  // cursor then joins that thread's cache.
  ~Impl() { cursor_cache().give_back(cursor); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  const Query::Impl& query;
  std::string_view source;
  TSQueryCursor* cursor = cursor_cache().take();
};

Captures::Captures(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Captures::Captures(Captures&&) noexcept = default;
Captures& Captures::operator=(Captures&&) noexcept = default;
Captures::~Captures() = default;

Captures Query::captures(const Node& node) const {
  auto impl = std::make_unique<Captures::Impl>(*impl_, node.source());
  ts_query_cursor_exec(impl->cursor, impl_->query, std::bit_cast<TSNode>(node.raw()));
  return Captures(std::move(impl));
}

std::optional<Capture> Captures::next() {
  TSQueryMatch match;
  std::uint32_t index = 0;
  while (ts_query_cursor_next_capture(impl_->cursor, &match, &index)) {
    if (!impl_->query.satisfies(match, impl_->source)) {
      // Drop the whole match, so its other captures are not checked again.
      ts_query_cursor_remove_match(impl_->cursor, match.id);
      continue;
    }
    const TSQueryCapture& c = match.captures[index];
    return Capture{impl_->query.capture_name(c.index), node_of(c.node, impl_->source), match.pattern_index};
  }
  return std::nullopt;
}

}  // namespace nuvex::syntax
