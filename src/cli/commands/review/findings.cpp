#include "cli/commands/review/findings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "term/style.hpp"

namespace nuvex::cli::review {

namespace {

constexpr std::size_t kQuotedJsonLimit = 500;

std::string normalised(std::string_view text) { return base::ascii_lower(base::trim_white_space(text)); }

base::Error in_field(base::Error error, std::string_view key) {
  return std::move(error).context(fmt::format("field `{}`", key));
}

// One walk over the finding's members; null is absent, other keys are
// ignored.
base::Result<RawFinding> read_raw_finding(base::Json& v) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct RawFinding"));
  RawFinding raw;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    base::Json& value = it.value();
    if (value.is_null()) continue;
    std::optional<std::string>* text = key == "severity"  ? &raw.severity
                                       : key == "path"    ? &raw.path
                                       : key == "summary" ? &raw.summary
                                                          : nullptr;
    if (text) {
      auto taken = base::take_string(value);
      if (!taken) return std::unexpected(in_field(std::move(taken).error(), key));
      *text = std::move(*taken);
      continue;
    }
    std::optional<std::int64_t>* number = key == "line_start" ? &raw.line_start
                                          : key == "line_end" ? &raw.line_end
                                                              : nullptr;
    if (number) {
      auto n = base::read_i64(value);
      if (!n) return std::unexpected(in_field(std::move(n).error(), key));
      *number = *n;
    }
  }
  return raw;
}

base::Result<std::vector<RawFinding>> read_finding_list(base::Json& v) {
  if (!v.is_array()) return std::unexpected(base::invalid_type(v, "a sequence of findings"));
  std::vector<RawFinding> out;
  out.reserve(v.size());
  for (auto& item : v) out.push_back(NUVEX_TRY(read_raw_finding(item)));
  return out;
}

// The keys that make an object a finding rather than some other JSON the
// answer quotes.
constexpr std::string_view kFindingKeys[] = {"severity", "path", "line_start", "line_end", "summary", "check"};

bool looks_like_finding(const base::Json& v) {
  if (!v.is_object()) return false;
  for (auto key : kFindingKeys)
    if (v.contains(key)) return true;
  return false;
}

// Whether a value quoted among prose is findings rather than other JSON:
// a finding, a findings object, or a list of those (`[]` included).
bool shaped_as_findings(const base::Json& v) {
  if (v.is_object()) return looks_like_finding(v) || v.contains("findings");
  return v.is_array() &&
         std::all_of(v.begin(), v.end(), [](const base::Json& item) { return shaped_as_findings(item); });
}

// One JSON value of an answer, in any form the prompts ask for: the
// {"findings": [...]} object, one finding object, or a list of findings
// (`[]` for none, and the findings list inside a one-element list).
base::Result<std::vector<RawFinding>> read_response(base::Json& v) {
  if (v.is_array()) {
    if (v.size() == 1 && v[0].is_array()) return read_finding_list(v[0]);
    std::vector<RawFinding> out;
    for (auto& item : v) {
      if (base::Json* findings = item.is_object() ? base::find_member(item, "findings") : nullptr) {
        auto more = NUVEX_TRY(base::with_context(read_finding_list(*findings), "field `findings`"));
        out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
        continue;
      }
      out.push_back(NUVEX_TRY(read_raw_finding(item)));
    }
    return out;
  }
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct FindingsResponse"));
  if (base::Json* findings = base::find_member(v, "findings"))
    return base::with_context(read_finding_list(*findings), "field `findings`");
  if (looks_like_finding(v)) {
    auto raw = NUVEX_TRY(read_raw_finding(v));
    return std::vector<RawFinding>{std::move(raw)};
  }
  return std::unexpected(base::missing_field("findings"));
}

// Whether `text` still holds a finding's key written as one: text the
// reader skipped that a model meant as a finding.
bool names_a_finding_key(std::string_view text) {
  for (auto key : kFindingKeys) {
    const std::string quoted = "\"" + std::string(key) + "\"";
    for (auto at = text.find(quoted); at != std::string_view::npos; at = text.find(quoted, at + 1)) {
      auto rest = text.substr(at + quoted.size());
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
      if (rest.starts_with(':')) return true;
    }
  }
  return false;
}

// Whether text[begin, end) is all a fenced block holds: the line before it
// opens a fence and the text after it closes one.
bool fills_a_fence(std::string_view text, std::size_t begin, std::size_t end) {
  const std::string_view before = base::trim_white_space(text.substr(0, begin));
  const std::size_t line = before.rfind('\n');
  const std::string_view opening = line == std::string_view::npos ? before : before.substr(line + 1);
  return opening.starts_with("```") && base::trim_white_space(text.substr(end)).starts_with("```");
}

// An answer that is not one JSON value: findings written one object a line,
// or JSON among prose. Every object or list in it that reads as findings
// counts; prose and quoted JSON of other shapes are passed over, but text
// that spells a finding and does not read as one fails the answer, so no
// finding is dropped without a word. An empty list or findings object says
// "no findings" only as the whole of a fenced block: among prose it may be
// a code example ("an argument list such as []"), never a clean pass.
std::optional<base::Result<std::vector<RawFinding>>> read_values_in(std::string_view text) {
  std::vector<RawFinding> out;
  std::string skipped;
  bool any = false;
  bool empty_among_prose = false;
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '{' && text[i] != '[') continue;
    const std::size_t end = base::json_value_end(text, i);
    if (end == std::string_view::npos) continue;
    auto value = base::parse_json(text.substr(i, end - i));
    if (!value) continue;
    if (!shaped_as_findings(*value)) continue;
    auto read = read_response(*value);
    if (!read)
      return std::unexpected(
          std::move(read).error().context("parse check JSON: " + truncate(text.substr(i, end - i), kQuotedJsonLimit)));
    if (read->empty() && !fills_a_fence(text, i, end)) {
      empty_among_prose = true;
      i = end - 1;
      continue;
    }
    out.insert(out.end(), std::make_move_iterator(read->begin()), std::make_move_iterator(read->end()));
    any = true;
    skipped += text.substr(from, i - from);
    from = end;
    i = end - 1;
  }
  if (!any && empty_among_prose)
    return base::fail("parse check JSON: an answer of no findings must be the empty list alone, not prose around it: " +
                      truncate(text, kQuotedJsonLimit));
  if (!any) return std::nullopt;
  skipped += text.substr(from);
  if (names_a_finding_key(skipped))
    return base::fail("parse check JSON: a finding in the answer does not read as JSON: " +
                      truncate(base::trim_white_space(skipped), kQuotedJsonLimit));
  return out;
}

// An answer trimmed, without the code fence it begins with.
std::string_view without_fence(std::string_view output) {
  std::string_view text = base::trim_white_space(output);
  if (text.starts_with("```")) {
    const auto newline = text.find('\n');
    text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
    const auto close = text.rfind("```");
    if (close != std::string_view::npos) text = text.substr(0, close);
    text = base::trim_white_space(text);
  }
  return text;
}

// The JSON text of an answer: a leading code fence dropped, then the first
// balanced object, or everything when there is none.
std::string_view json_text_of(std::string_view output) {
  const std::string_view text = without_fence(output);
  const auto open = text.find('{');
  if (open == std::string_view::npos) return text;
  const auto end = base::json_value_end(text, open);
  if (end == std::string_view::npos) return text;
  return text.substr(open, end - open);
}

}  // namespace

base::Result<Severity> Severity::from_str(std::string_view text) {
  const std::string value = normalised(text);
  if (value == "low") return Severity(Low);
  if (value == "med" || value == "medium") return Severity(Medium);
  if (value == "high") return Severity(High);
  if (value == "critical") return Severity(Critical);
  return base::fail("unknown severity '" + value + "' (expected one of: low, medium, high, critical)");
}

Severity Severity::parse(std::string_view text) {
  const std::string value = normalised(text);
  if (value == "low" || value == "info" || value == "note") return Low;
  if (value == "high") return High;
  if (value == "crit" || value == "critical" || value == "blocker") return Critical;
  return Medium;
}

std::string_view Severity::name() const {
  switch (value_) {
    case Low: return "Low";
    case Medium: return "Medium";
    case High: return "High";
    case Critical: return "Critical";
  }
  return "Medium";
}

std::string truncate(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  // Back off continuation bytes so a character is never split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\u2026";
}

base::Result<std::vector<RawFinding>> parse_findings(std::string_view output) {
  const std::string_view answer = without_fence(output);
  if (auto whole = base::parse_json(answer)) {
    auto read = read_response(*whole);
    if (read) return read;
    return std::unexpected(std::move(read).error().context("parse check JSON: " + truncate(answer, kQuotedJsonLimit)));
  }
  if (auto values = read_values_in(answer)) return std::move(*values);
  // Nothing in the answer reads as findings: the error of its first object.
  const std::string_view json_text = json_text_of(output);
  auto read = [&]() -> base::Result<std::vector<RawFinding>> {
    auto tree = NUVEX_TRY(base::parse_json(json_text));
    return read_response(tree);
  }();
  if (read) return read;
  return std::unexpected(std::move(read).error().context("parse check JSON: " + truncate(json_text, kQuotedJsonLimit)));
}

Finding attribute_check_finding(RawFinding raw, const std::string& check_name,
                                const std::optional<std::string>& default_severity) {
  return Finding{.severity = std::move(raw.severity).value_or(default_severity.value_or("medium")),
                 .path = std::move(raw.path).value_or(""),
                 .line_start = raw.line_start.value_or(0),
                 .line_end = raw.line_end.value_or(0),
                 .summary = std::move(raw.summary).value_or(""),
                 .check = check_name};
}

Finding attribute_main_finding(RawFinding raw, const std::string& file_path) {
  return Finding{.severity = std::move(raw.severity).value_or("medium"),
                 .path = std::move(raw.path).value_or(file_path),
                 .line_start = raw.line_start.value_or(0),
                 .line_end = raw.line_end.value_or(0),
                 .summary = std::move(raw.summary).value_or(""),
                 .check = "main"};
}

std::optional<std::string> finding_line(const Finding& finding) {
  base::Json object = {{"severity", finding.severity}, {"path", finding.path},       {"line_start", finding.line_start},
                       {"line_end", finding.line_end}, {"summary", finding.summary}, {"check", finding.check}};
  auto text = base::to_compact_strict(object);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::size_t emit_findings(const std::vector<Finding>& findings, Severity minimum) {
  std::size_t printed = 0;
  for (const auto& finding : findings) {
    if (Severity::parse(finding.severity) < minimum) continue;
    auto line = finding_line(finding);
    if (!line) continue;
    *line += '\n';
    term::write(term::Stream::Out, *line);
    ++printed;
  }
  return printed;
}

}  // namespace nuvex::cli::review
