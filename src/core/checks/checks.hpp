#pragma once

// Review checks: Markdown rules that the local code review applies to a
// diff. A check file names the rule in its front matter and gives the
// reviewing model its instructions in the body. Checks come from the user's
// global folders, the repository's `.agents/checks`, the `.agents/checks` of
// every folder holding a changed file, and the `REVIEW.md` files beside
// those; the deepest definition of a name wins.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "protocol_types/custom_requests/sources.hpp"

namespace nuvex::checks {

struct Check {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> model;
  std::optional<std::uint64_t> turn_limit;
  std::optional<std::vector<std::string>> tools;
  std::optional<std::string> default_severity;
  std::string instructions;
  std::filesystem::path path;
  // Repository-relative folder ("src/net") whose `.agents` defined the
  // check; empty for global and repository-level checks.
  std::string scope_dir;

  bool operator==(const Check&) const = default;

  static base::Result<Check> parse(std::string_view text, const std::filesystem::path& path);
  // Reads the file without following a link and within the source-file size.
  static base::Result<Check> from_path(const std::filesystem::path& path);
  static base::Result<void> validate_name_matches_filename(const Check& check);

  protocol_types::SourceEntry to_source_entry(bool global) const;
};

struct DiscoveredReview {
  std::vector<Check> checks;
};

// The checks of one folder below the canonical `root`, sorted by name. A
// folder that is missing, or reached through a link, holds none. Lenient
// reading reports a bad file on standard error and skips it, and lets a
// check's name differ from its file name.
base::Result<std::vector<Check>> read_checks_dir(const std::filesystem::path& root,
                                                 const std::filesystem::path& dir, std::string_view scope,
                                                 bool lenient);

// The text of a `REVIEW.md` whose real location is a regular file inside
// `canonical_root`; none otherwise.
base::Result<std::optional<std::string>> read_review_md(const std::filesystem::path& path,
                                                        const std::filesystem::path& canonical_root);

Check synthesize_review_md_check(std::string_view scope, const std::filesystem::path& path, std::string_view text);

// The user's two global check folders, or none without a home directory.
std::vector<std::filesystem::path> global_checks_dirs();

// Every ancestor folder of the changed files, in byte order; never the root.
std::vector<std::string> candidate_scope_dirs(const std::vector<std::string>& changed_paths);

base::Result<DiscoveredReview> discover_with_globals(const std::filesystem::path& root,
                                                     const std::vector<std::string>& changed_paths,
                                                     const std::vector<std::filesystem::path>& global_dirs);
base::Result<DiscoveredReview> discover(const std::filesystem::path& root,
                                        const std::vector<std::string>& changed_paths);

}  // namespace nuvex::checks
