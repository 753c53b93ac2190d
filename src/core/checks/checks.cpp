#include "core/checks/checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "base/contained_file.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "core/sources/frontmatter.hpp"
#include "term/terminal_text.hpp"

namespace nuvex::checks {

namespace fs = std::filesystem;

namespace {

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t start = 0;;) {
    const std::size_t at = text.find(from, start);
    out.append(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    out.append(to);
    start = at + from.size();
  }
}

std::optional<std::string> utf8_stem(const fs::path& path) {
  if (!path.has_stem()) return std::nullopt;
  std::string stem = path.stem().string();
  if (stem.empty() || !base::is_valid_utf8(stem)) return std::nullopt;
  return stem;
}

base::Error io_error(std::string message, const std::error_code& ec) {
  return base::Error(std::move(message)).caused_by(base::Error(ec.message()));
}

// The front matter as the check's keys; unknown keys are ignored, null is
// the same as absent.
base::Result<void> read_frontmatter(const nlohmann::ordered_json& yaml, Check& out) {
  if (!yaml.is_object()) return base::fail("invalid type: expected a mapping");
  auto text = [&](std::string_view key) -> base::Result<std::optional<std::string>> {
    auto it = yaml.find(std::string(key));
    if (it == yaml.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return base::fail(fmt::format("invalid type for `{}`: expected a string", key));
    return std::optional<std::string>(it->get<std::string>());
  };
  auto name = NUVEX_TRY(text("name"));
  if (name && !name->empty()) out.name = std::move(*name);
  out.description = NUVEX_TRY(text("description"));
  out.model = NUVEX_TRY(text("model"));
  out.default_severity = NUVEX_TRY(text("severity-default"));
  if (auto it = yaml.find("turn-limit"); it != yaml.end() && !it->is_null()) {
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0))
      return base::fail("invalid type for `turn-limit`: expected a non-negative integer");
    out.turn_limit = it->get<std::uint64_t>();
  }
  if (auto it = yaml.find("tools"); it != yaml.end() && !it->is_null()) {
    if (!it->is_array()) return base::fail("invalid type for `tools`: expected a list");
    std::vector<std::string> tools;
    for (const auto& tool : *it) {
      if (!tool.is_string()) return base::fail("invalid type in `tools`: expected a string");
      tools.push_back(tool.get<std::string>());
    }
    out.tools = std::move(tools);
  }
  return {};
}

// Stops at the first component that is missing, not a real folder or not a
// plain name: a checks folder reached through a link holds no checks.
base::Result<bool> is_real_dir_below(const fs::path& root, const fs::path& dir) {
  // The root must be a prefix of the folder component by component; what
  // is left is walked as it stands, so a ".." there ends the walk.
  auto at = dir.begin();
  for (const auto& part : root) {
    if (part.empty()) continue;
    if (at == dir.end() || *at != part)
      return base::fail(fmt::format("checks dir {} is outside scan root", dir.string()));
    ++at;
  }
  fs::path reached = root;
  std::error_code ec;
  for (; at != dir.end(); ++at) {
    const fs::path& part = *at;
    if (part.empty()) continue;
    if (part == "." || part == ".." || part.has_root_path()) return false;
    reached /= part;
    const auto st = fs::symlink_status(reached, ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return false;
      return std::unexpected(io_error(fmt::format("inspect checks dir component {}", reached.string()), ec));
    }
    if (st.type() == fs::file_type::not_found) return false;
    if (st.type() != fs::file_type::directory) return false;
  }
  const auto st = fs::symlink_status(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return false;
    return std::unexpected(io_error(fmt::format("inspect checks dir {}", dir.string()), ec));
  }
  return st.type() == fs::file_type::directory;
}

std::size_t scope_level(std::string_view scope) {
  return 2 + static_cast<std::size_t>(std::count(scope.begin(), scope.end(), '/')) + 1;
}

}  // namespace

base::Result<Check> Check::parse(std::string_view text, const fs::path& path) {
  const std::string shown = path.string();
  const std::string_view trimmed = base::trim_white_space(text);
  const std::string_view rest = trimmed.empty() ? trimmed : text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
  if (!rest.starts_with("---")) return base::fail(fmt::format("check {}: missing frontmatter (must start with ---)", shown));
  const std::string normalized = replace_all(rest, "\r\n", "\n");
  auto parsed = sources::parse_frontmatter(normalized);
  if (std::holds_alternative<sources::NoFrontmatter>(parsed))
    return base::fail(fmt::format("check {}: missing closing --- in frontmatter", shown));
  Check check;
  if (auto* error = std::get_if<sources::FrontmatterError>(&parsed))
    return std::unexpected(base::Error(fmt::format("check {}: invalid frontmatter YAML", shown))
                               .caused_by(base::Error(error->message)));
  auto& found = std::get<sources::Frontmatter>(parsed);
  if (auto read = read_frontmatter(found.yaml, check); !read)
    return std::unexpected(
        base::Error(fmt::format("check {}: invalid frontmatter YAML", shown)).caused_by(std::move(read).error()));
  auto stem = utf8_stem(path);
  if (!stem) return base::fail(fmt::format("check {}: invalid filename", shown));
  if (check.name.empty()) check.name = *stem;
  check.instructions = std::move(found.body);
  check.path = path;
  return check;
}

base::Result<Check> Check::from_path(const fs::path& path) {
  if (!path.has_parent_path()) return base::fail(fmt::format("check {}: invalid path", path.string()));
  if (!path.has_filename()) return base::fail(fmt::format("check {}: invalid filename", path.string()));
  auto text = base::read_source_file(path.parent_path(), path.filename());
  if (!text)
    return std::unexpected(
        base::Error(fmt::format("read check file: {}", path.string())).caused_by(std::move(text).error()));
  return parse(*text, path);
}

base::Result<void> Check::validate_name_matches_filename(const Check& check) {
  auto stem = utf8_stem(check.path);
  if (!stem) return base::fail(fmt::format("check {}: invalid filename", check.path.string()));
  if (check.name != *stem)
    return base::fail(
        fmt::format("check {}: name '{}' must match filename '{}'", check.path.string(), check.name, *stem));
  return {};
}

protocol_types::SourceEntry Check::to_source_entry(bool global) const {
  protocol_types::SourceEntry entry;
  entry.type = protocol_types::SourceType::Agent;
  entry.name = name;
  entry.description = description.value_or("");
  entry.content = instructions;
  entry.path = base::to_valid_utf8(path.string());
  entry.global = global;
  entry.writable = true;
  entry.properties["kind"] = "check";
  if (model) entry.properties["model"] = *model;
  if (turn_limit) entry.properties["turnLimit"] = *turn_limit;
  if (tools) entry.properties["tools"] = *tools;
  if (default_severity) entry.properties["severityDefault"] = *default_severity;
  if (!scope_dir.empty()) entry.properties["scopeDir"] = scope_dir;
  return entry;
}

base::Result<std::vector<Check>> read_checks_dir(const fs::path& root, const fs::path& dir, std::string_view scope,
                                                 bool lenient) {
  const bool real = NUVEX_TRY(is_real_dir_below(root, dir));
  std::vector<Check> checks;
  if (!real) return checks;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(io_error(fmt::format("read checks dir {}", dir.string()), ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(base::Error(ec.message()));
    const auto& entry = *it;
    // A link is never followed, so a dangling one is just another non-file.
    const auto type = entry.symlink_status(ec).type();
    if (ec) return std::unexpected(base::Error(ec.message()));
    const bool regular = type == fs::file_type::regular;
    const fs::path file = entry.path();
    if (!regular || file.extension() != ".md" || file.filename() == "README.md") continue;
    auto check = Check::from_path(file);
    base::Result<void> named{};
    if (check && !lenient) named = Check::validate_name_matches_filename(*check);
    if (!check || !named) {
      base::Error error = !check ? std::move(check).error() : std::move(named).error();
      if (!lenient) return std::unexpected(std::move(error));
      // The path and the reason come from the repository's own files.
      std::cerr << "nuvex review: skipping " << term::sanitize_terminal_line(file.string()) << ": "
                << term::clean_terminal_text(error.message()) << "\n";
      continue;
    }
    check->scope_dir = std::string(scope);
    checks.push_back(std::move(*check));
  }
  if (ec) return std::unexpected(base::Error(ec.message()));
  std::stable_sort(checks.begin(), checks.end(), [](const Check& a, const Check& b) { return a.name < b.name; });
  return checks;
}

base::Result<std::optional<std::string>> read_review_md(const fs::path& path, const fs::path& canonical_root) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return std::optional<std::string>{};
  const fs::path rel = real.lexically_relative(canonical_root);
  if (rel.empty() || *rel.begin() == ".." || !fs::is_regular_file(real, ec)) return std::optional<std::string>{};
  auto text = base::read_source_file(real.parent_path(), real.filename());
  if (!text)
    return std::unexpected(
        base::Error(fmt::format("read REVIEW.md {}", path.string())).caused_by(std::move(text).error()));
  return std::optional<std::string>(std::move(*text));
}

Check synthesize_review_md_check(std::string_view scope, const fs::path& path, std::string_view text) {
  const std::string target = scope.empty() ? std::string("the entire repository") : fmt::format("files under `{}/`", scope);
  Check check;
  check.name = scope.empty() ? std::string("repo-rules") : fmt::format("repo-rules:{}", scope);
  check.description = fmt::format("Auto-derived from {}", path.string());
  check.instructions = fmt::format(
      "You are enforcing the project's `REVIEW.md` rules for {}.\n\nThese rules were authored in `{}`. Apply them "
      "strictly to the diff.\n\n---\n\n{}",
      target, path.string(), base::trim_white_space(text));
  check.path = path;
  check.scope_dir = std::string(scope);
  return check;
}

std::vector<fs::path> global_checks_dirs() {
  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("USERPROFILE");
  if (!home) return {};
  const fs::path base = fs::path(home) / ".config";
  return {base / "nuvex" / "checks", base / "agents" / "checks"};
}

std::vector<std::string> candidate_scope_dirs(const std::vector<std::string>& changed_paths) {
  std::set<std::string> scopes;
  for (const auto& changed : changed_paths) {
    const std::string path = replace_all(changed, "\\", "/");
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) continue;
    std::string joined;
    std::size_t start = 0;
    const std::string_view parent = std::string_view(path).substr(0, slash);
    while (start <= parent.size()) {
      const auto end = std::min(parent.find('/', start), parent.size());
      const std::string_view segment = parent.substr(start, end - start);
      start = end + 1;
      if (segment.empty() || segment == ".") continue;
      joined = joined.empty() ? std::string(segment) : joined + "/" + std::string(segment);
      scopes.insert(joined);
    }
  }
  return {scopes.begin(), scopes.end()};
}

base::Result<DiscoveredReview> discover_with_globals(const fs::path& root, const std::vector<std::string>& changed_paths,
                                                     const std::vector<fs::path>& global_dirs) {
  const auto scopes = candidate_scope_dirs(changed_paths);
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::unexpected(io_error(fmt::format("canonicalize repo root {}", root.string()), ec));

  std::map<std::string, std::pair<std::size_t, Check>> found;
  auto offer = [&](std::size_t level, Check check) {
    auto it = found.find(check.name);
    if (it == found.end()) {
      std::string name = check.name;
      found.emplace(std::move(name), std::pair{level, std::move(check)});
    } else if (it->second.first < level) {
      it->second = {level, std::move(check)};
    }
  };

  for (const auto& dir : global_dirs) {
    const fs::path real = fs::canonical(dir, ec);
    if (ec) continue;
    auto checks = NUVEX_TRY(read_checks_dir(real, real, "", true));
    for (auto& check : checks) {
      check.path = dir / check.path.filename();
      offer(0, std::move(check));
    }
  }
  auto repo_checks = NUVEX_TRY(read_checks_dir(canonical_root, canonical_root / ".agents" / "checks", "", false));
  for (auto& check : repo_checks) offer(1, std::move(check));
  for (const auto& scope : scopes) {
    auto checks = NUVEX_TRY(read_checks_dir(canonical_root, canonical_root / scope / ".agents" / "checks", scope, false));
    for (auto& check : checks) offer(scope_level(scope), std::move(check));
  }
  const fs::path root_review = root / ".agents" / "REVIEW.md";
  auto root_rules = NUVEX_TRY(read_review_md(root_review, canonical_root));
  if (root_rules) offer(1, synthesize_review_md_check("", root_review, *root_rules));
  for (const auto& scope : scopes) {
    const fs::path review = root / scope / ".agents" / "REVIEW.md";
    auto rules = NUVEX_TRY(read_review_md(review, canonical_root));
    if (rules) offer(scope_level(scope), synthesize_review_md_check(scope, review, *rules));
  }

  DiscoveredReview review;
  for (auto& [name, entry] : found) review.checks.push_back(std::move(entry.second));
  return review;
}

base::Result<DiscoveredReview> discover(const fs::path& root, const std::vector<std::string>& changed_paths) {
  return discover_with_globals(root, changed_paths, global_checks_dirs());
}

}  // namespace nuvex::checks
