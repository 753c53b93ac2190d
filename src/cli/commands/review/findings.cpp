#include "cli/commands/review/findings.hpp"

#include <fmt/format.h>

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

base::Result<std::vector<RawFinding>> read_response(base::Json& v) {
  if (v.is_array()) {
    // A list stands for the response's fields in order, and it has one.
    if (v.size() != 1)
      return base::fail(fmt::format("invalid length {}, expected struct FindingsResponse with 1 element", v.size()));
    return read_finding_list(v[0]);
  }
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct FindingsResponse"));
  base::Json* findings = base::find_member(v, "findings");
  if (!findings) return std::unexpected(base::missing_field("findings"));
  return base::with_context(read_finding_list(*findings), "field `findings`");
}

// The JSON text of an answer: a leading code fence dropped, then the first
// balanced object, or everything when there is none.
std::string_view json_text_of(std::string_view output) {
  std::string_view text = base::trim_white_space(output);
  if (text.starts_with("```")) {
    const auto newline = text.find('\n');
    text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
    const auto close = text.rfind("```");
    if (close != std::string_view::npos) text = text.substr(0, close);
    text = base::trim_white_space(text);
  }
  const auto open = text.find('{');
  if (open == std::string_view::npos) return text;
  const auto end = base::json_object_end(text, open);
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
