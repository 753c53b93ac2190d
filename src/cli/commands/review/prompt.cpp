#include "cli/commands/review/prompt.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/utf8.hpp"
#include "cli/commands/review/selection.hpp"

namespace nuvex::cli::review {

namespace {

bool blank(const std::optional<std::string>& text) { return !text || base::trim_white_space(*text).empty(); }

std::string_view scope_label(const checks::Check& check) {
  return check.scope_dir.empty() ? std::string_view("<root>") : std::string_view(check.scope_dir);
}

// The diff without its trailing newlines, between ```diff and ``` lines.
std::string diff_fence(std::string_view diff) {
  while (!diff.empty() && diff.back() == '\n') diff.remove_suffix(1);
  std::string out = "```diff\n";
  out += diff;
  out += "\n```\n";
  return out;
}

std::string turn_budget(std::uint64_t turns) {
  return fmt::format(
      "## Turn budget\n\nYou may take at most {} agent turns (model/tool iterations) in this run. nuvex enforces "
      "this via `--max-turns`; when you exhaust it, the session stops and any findings not yet emitted as JSON are "
      "lost.\n\nPlan for the limit:\n- As turns run low, stop exploring and return JSON with the findings you have "
      "verified.\n- Always emit valid JSON (`{{\"findings\":[...]}}` or `{{\"findings\":[]}}`) before the turn "
      "limit — an empty or missing response counts as failure.\n\n",
      turns);
}

std::string example_object(std::string_view summary) {
  return fmt::format(
      "{{\n  \"findings\": [\n    {{\n      \"severity\": \"low|medium|high|critical\",\n      \"path\": "
      "\"relative/path/to/file\",\n      \"line_start\": 10,\n      \"line_end\": 12,\n      \"summary\": \"{}\"\n"
      "    }}\n  ]\n}}",
      summary);
}

constexpr std::string_view kNoFences =
    "Do NOT include any text before or after the JSON. Do NOT wrap the JSON in code fences.\n\n";

}  // namespace

std::string_view default_base_prompt() {
  for (const auto& file : embedded_prompt_files())
    if (file.name == "default_review_prompt.md") return file.text;
  return {};
}

std::string prepend_instructions(std::string_view base, const std::optional<std::string>& instructions) {
  if (blank(instructions)) return std::string(base);
  std::string out = "## Reviewer instructions\n\n";
  out += base::trim_white_space(*instructions);
  out += "\n\n";
  out += base;
  return out;
}

std::string escape_pipe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

std::string build_review_prompt(std::string_view base, const std::vector<checks::Check>& checks, std::string_view diff,
                                const std::optional<std::string>& model,
                                const std::optional<std::string>& override_model,
                                std::optional<std::uint64_t> turn_limit) {
  std::string out(base::trim_end_white_space(base));
  out += "\n\n";
  if (!checks.empty()) {
    out +=
        "## Checks\n\nDispatch one subagent per check below. Use the `model`, `turn_limit`, and `tools` columns when "
        "invoking each subagent. `tools = *` means the subagent inherits the agent's full toolset. Set the `check` "
        "field on each finding to the check's `name` so the originating rule can be identified in the output.\n\n"
        "| name | scope | model | turn_limit | tools | severity_default | description |\n"
        "|------|-------|-------|------------|-------|------------------|-------------|\n";
    for (const auto& check : checks) {
      const std::string model_cell = override_model ? *override_model
                                     : check.model  ? *check.model
                                     : model        ? *model
                                                    : std::string("<agent default>");
      const std::string tools_cell = check.tools && !check.tools->empty() ? fmt::format("{}", fmt::join(*check.tools, ", ")) : "*";
      out += fmt::format("| {} | {} | {} | {} | {} | {} | {} |\n", escape_pipe(check.name),
                         escape_pipe(scope_label(check)), escape_pipe(model_cell),
                         check.turn_limit.value_or(turn_limit.value_or(kDefaultTurnLimit)), escape_pipe(tools_cell),
                         escape_pipe(check.default_severity.value_or("")), escape_pipe(check.description.value_or("")));
    }
    out += "\n";
    for (const auto& check : checks) {
      out += fmt::format("### Check: {} (scope: {})\n", check.name, scope_label(check));
      out += base::trim_white_space(check.instructions);
      out += "\n\n";
    }
  }
  out += "## Diff\n\n";
  out += diff_fence(diff);
  return out;
}

std::string build_check_prompt(const checks::Check& check, std::string_view diff,
                               const std::optional<std::string>& instructions, std::uint64_t turn_limit) {
  std::string out = "You are running an automated code review check.\n\n";
  out += "Check name: " + check.name + "\n";
  if (check.description && !check.description->empty()) out += "Description: " + *check.description + "\n";
  if (check.default_severity && !check.default_severity->empty())
    out += "Default severity: " + *check.default_severity + "\n";
  if (!blank(instructions)) {
    out += "\nReviewer instructions:\n";
    out += base::trim_white_space(*instructions);
    out += "\n";
  }
  out += "\n";
  out += turn_budget(turn_limit);
  out +=
      "Review ONLY the git diff provided below.\n"
      "Do not ask for missing context.\n"
      "Use repo-relative file paths.\n"
      "Use post-change line numbers from the diff.\n"
      "If you cannot map an issue to a specific line range in the diff, use line_start: 0 and line_end: 0.\n"
      "Search for patterns described above ONLY in the changed lines (lines beginning with `+` in the diff).\n"
      "Report issues ONLY for code that was added or modified in this diff.\n"
      "Do NOT report issues for unchanged/pre-existing code shown for context.\n\n";
  out += "Return ONLY valid JSON with this exact schema:\n";
  out += example_object("One-sentence actionable issue");
  out += "\n\nIf there are no issues, return:\n{\"findings\":[]}\n\n";
  out += kNoFences;
  out += "Check instructions:\n\n";
  out += base::trim_white_space(check.instructions);
  out += "\n\nDiff:\n\n";
  out += diff_fence(diff);
  return out;
}

std::string build_main_pass_prompt(std::string_view path, std::string_view file_diff, std::string_view base,
                                   const std::optional<std::string>& instructions, std::uint64_t turn_limit) {
  std::string out(base::trim_end_white_space(base));
  out += "\n\n";
  if (!blank(instructions)) {
    out += "## Reviewer instructions\n\n";
    out += base::trim_white_space(*instructions);
    out += "\n\n";
  }
  out += turn_budget(turn_limit);
  out += "## File under review\n\nPath: `";
  out += path;
  out +=
      "`\n\nReview ONLY the changes in this file. Walk every added/modified line. Do not flag pre-existing code "
      "shown for context (lines beginning with a space). Use post-change line numbers from the diff.\n\n";
  out += "## Output\n\nReturn ONLY valid JSON with this exact schema:\n\n";
  out += example_object("One-paragraph actionable explanation of the issue and the fix");
  out += "\n\nIf there are no real issues, return:\n{\"findings\":[]}\n\n";
  out += kNoFences;
  out += "## Diff\n\n";
  out += diff_fence(file_diff);
  return out;
}

}  // namespace nuvex::cli::review
