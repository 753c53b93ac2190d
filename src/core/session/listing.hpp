#pragma once

// The pieces of the session listing query that other readers of `messages`
// reuse: the keyword terms and the clause that matches them.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace nuvex::session {

// The keyword split on Unicode white space, each word lower-cased; empty
// when the keyword is absent or blank.
std::vector<std::string> keyword_terms(const std::optional<std::string>& keyword);

// A condition on `s.id` that keeps sessions with a user-visible message whose
// text block contains any of `term_count` terms, bound in order. The stored
// text is lower-cased by SQLite, which folds ASCII letters only.
//
// With `raw_prefilter`, the clause first binds one LIKE pattern per term
// (from `raw_text_patterns`) tested on the stored JSON text itself, so that
// only rows that can match are parsed as JSON.
std::string message_keyword_clause(std::size_t term_count, bool raw_prefilter = false);

// LIKE patterns (escape character "\") that a message's raw content JSON
// must match for any term to occur in one of its texts, or nullopt when a
// term holds a character that JSON text may carry escaped (anything outside
// printable ASCII, the quote, the backslash, the slash, "<", ">", "&" and the
// apostrophe) or is very long: a raw test could then miss a real match.
std::optional<std::vector<std::string>> raw_text_patterns(const std::vector<std::string>& terms);

}  // namespace nuvex::session
