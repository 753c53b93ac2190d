#include "cli/commands/review/selection.hpp"

#include <algorithm>
#include <ranges>
#include <string_view>

#include "base/utf8.hpp"
#include "cli/session/output/terminal_text.hpp"

namespace nuvex::cli::review {

namespace {

// The components of a path as a comparison sees them: a trailing slash and
// "." components say nothing.
std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> out;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    out.push_back(part);
  }
  return out;
}

}  // namespace

std::vector<std::string> rebase_touched_to_scope(const std::filesystem::path& root, const std::filesystem::path& scope,
                                                 const std::vector<std::string>& touched) {
  const auto root_parts = components(root);
  const auto scope_parts = components(scope);
  if (scope_parts.size() <= root_parts.size() || !std::equal(root_parts.begin(), root_parts.end(), scope_parts.begin()))
    return touched;
  std::string prefix;
  for (std::size_t i = root_parts.size(); i < scope_parts.size(); ++i) {
    if (!prefix.empty()) prefix += '/';
    prefix += base::to_valid_utf8(scope_parts[i].native());
  }
  std::ranges::replace(prefix, '\\', '/');
  if (prefix.empty()) return touched;
  prefix += '/';
  std::vector<std::string> rebased;
  for (const std::string& path : touched) {
    if (path.starts_with(prefix)) rebased.push_back(path.substr(prefix.size()));
  }
  return rebased;
}

std::vector<checks::Check> filter_checks(std::vector<checks::Check> checks, const std::vector<std::string>& filter) {
  if (filter.empty()) return checks;
  std::erase_if(checks,
                [&](const checks::Check& check) { return std::ranges::find(filter, check.name) == filter.end(); });
  return checks;
}

void print_discovered_summary(const std::vector<checks::Check>& checks, std::ostream& err) {
  if (checks.empty()) {
    err << "nuvex review: no checks or REVIEW.md rules discovered\n";
    return;
  }
  // Names and scopes come from the repository under review.
  std::string text = "nuvex review: discovered " + std::to_string(checks.size()) + " check(s):\n";
  for (const checks::Check& check : checks) {
    text += "  - " + output::clean_terminal_text(check.name) + " (scope: ";
    text += check.scope_dir.empty() ? "<root>" : output::clean_terminal_text(check.scope_dir);
    text += ")\n";
  }
  err << text;
}

base::Result<void> ensure_legacy_check_tools_are_unrestricted(const std::vector<checks::Check>& checks) {
  std::string names;
  for (const checks::Check& check : checks) {
    if (!check.tools) continue;
    if (!names.empty()) names += ", ";
    names += output::clean_terminal_text(check.name);
  }
  if (names.empty()) return {};
  return base::fail("--no-orchestrate cannot enforce per-check tool allowlists for: " + names +
                    "; rerun without --no-orchestrate");
}

std::optional<std::string> resolve_check_model(const checks::Check& check, const Command::Review& options) {
  if (options.override_model) return options.override_model;
  if (options.provider || !check.model) return options.model;
  return check.model;
}

std::uint64_t check_turn_limit(const checks::Check& check, const Command::Review& options) {
  if (check.turn_limit) return *check.turn_limit;
  return main_pass_turn_limit(options);
}

std::uint64_t main_pass_turn_limit(const Command::Review& options) {
  return options.turn_limit ? static_cast<std::uint64_t>(*options.turn_limit) : kDefaultTurnLimit;
}

}  // namespace nuvex::cli::review
