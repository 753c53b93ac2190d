#pragma once

// Findings: what a reviewer child reports, read leniently from answers that
// models often wrap in prose or code fences, ranked by severity and printed
// as one compact JSON object per line.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace nuvex::cli::review {

class Severity {
 public:
  enum Value : std::uint8_t { Low, Medium, High, Critical };

  constexpr Severity(Value value = Medium) : value_(value) {}

  // The --severity value: trimmed, ASCII case ignored, "med" for medium;
  // anything else fails with "unknown severity '<text>' (expected one of:
  // low, medium, high, critical)".
  static base::Result<Severity> from_str(std::string_view text);
  // The rank of a finding's own severity text, which models write freely:
  // unknown words rank as medium.
  static Severity parse(std::string_view text);

  // "Low", "Medium", "High", "Critical".
  std::string_view name() const;
  Value value() const { return value_; }
  auto operator<=>(const Severity&) const = default;

 private:
  Value value_;
};

// One finding as a child wrote it; every key may be missing.
struct RawFinding {
  std::optional<std::string> severity{};
  std::optional<std::string> path{};
  std::optional<std::int64_t> line_start{};
  std::optional<std::int64_t> line_end{};
  std::optional<std::string> summary{};
  bool operator==(const RawFinding&) const = default;
};

// A finding attributed to the check (or "main") that produced it.
struct Finding {
  // Kept as written; ranked only when filtered.
  std::string severity;
  std::string path;
  std::int64_t line_start = 0;
  std::int64_t line_end = 0;
  std::string summary;
  std::string check;
  bool operator==(const Finding&) const = default;
};

// `text` when it fits in `limit` bytes, else cut at the last character
// boundary at or before the limit, with "…" appended.
std::string truncate(std::string_view text, std::size_t limit);

// The findings of a child's standard output, in every form the prompts ask
// for: a {"findings": [...]} object, one finding object per line, `[]` or a
// list of findings (and the findings list inside a one-element list), with
// or without a code fence and prose around them. Several values add up.
// Fails with "parse check JSON: " and the JSON text cut to 500 bytes, the
// reader's error as its cause, when nothing in the answer reads as findings,
// or when text that spells a finding does not read as one, so that a
// finding is never dropped without a word.
base::Result<std::vector<RawFinding>> parse_findings(std::string_view output);

Finding attribute_check_finding(RawFinding raw, const std::string& check_name,
                                const std::optional<std::string>& default_severity);
Finding attribute_main_finding(RawFinding raw, const std::string& file_path);

// The finding as one compact JSON object with the keys severity, path,
// line_start, line_end, summary, check; none when it cannot be written
// (text that is not UTF-8).
std::optional<std::string> finding_line(const Finding& finding);

// Writes on standard output the line of every finding ranked at or above
// `minimum`; returns how many were written.
std::size_t emit_findings(const std::vector<Finding>& findings, Severity minimum);

}  // namespace nuvex::cli::review
