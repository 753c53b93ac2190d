#pragma once

// The fixed table of shell-command threat patterns (data destruction, remote
// code, secret theft, persistence, network channels, tampering, privilege
// escalation) and the matcher that runs them over a command text.
//
// Threading: the table is compiled once per process on first use (one thread
// compiles, concurrent first callers wait) and then shared read-only; every
// function here may be called from any thread.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex.hpp"

namespace nuvex::security {

// Ordered from lowest to highest.
enum class RiskLevel { Low, Medium, High, Critical };

// "Low", "Medium", "High", "Critical".
std::string_view risk_name(RiskLevel level);
// What a hit of that level scores: 0.45, 0.60, 0.75, 0.95.
float risk_score(RiskLevel level);

struct ThreatPattern {
  std::string_view name;     // unique key
  std::string_view pattern;  // without flags; matched ignoring letter case
  std::string_view description;
  RiskLevel risk_level;
  bool operator==(const ThreatPattern&) const = default;
};

// The 36 rows, in table order.
std::span<const ThreatPattern> threat_pattern_table();

struct CompiledThreatPattern {
  const ThreatPattern* threat;
  base::Regex regex;
};

// The compiled table, in table order; a row whose expression does not compile
// is left out. Built on first use and kept for the life of the process. The
// matcher below runs exactly this list.
const std::vector<CompiledThreatPattern>& threat_patterns();

struct PatternMatch {
  ThreatPattern threat;
  std::string matched_text;
  std::size_t start;  // byte offsets into the scanned text
  std::size_t end;
  bool operator==(const PatternMatch&) const = default;
};

class PatternMatcher {
 public:
  // Forces the compilation of the table if it has not happened yet.
  PatternMatcher();

  // Every non-overlapping hit of every row, highest risk first, then by start
  // offset, then in table order. Text that is not valid UTF-8 is scanned with
  // each ill-formed sequence replaced by U+FFFD (offsets then refer to that
  // repaired text), so a stray byte cannot hide a command from the patterns.
  // A row whose search gives up on the text (its backtracking budget or stack
  // runs out) is logged and counted as a hit spanning the rest of the text
  // from where that search began.
  std::vector<PatternMatch> scan_for_patterns(std::string_view text) const;

 private:
  const std::vector<CompiledThreatPattern>* patterns_;
};

}  // namespace nuvex::security
