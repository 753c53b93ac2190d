#pragma once

// Taking over what a user already has when the desktop client sets the
// agent up: the product's own settings from another place on the machine
// (default provider, extensions, secrets, skills) and the MCP servers of the
// Claude Vodever application. A scan describes each source found as a
// candidate; an apply imports the candidates the user picked.
//
// An apply takes only the candidates the connection's last scan offered, so
// a client cannot have an arbitrary file read as a source, and imported
// extensions stay switched off unless the client asks for them on: a
// server taken from another program should not start unseen.

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "protocol_types/custom_requests/onboarding.hpp"
#include "store/config/config.hpp"

namespace nuvex::acp::onboarding {

using protocol_types::OnboardingImportSourceKind;

// The candidate ids of a connection's last scan.
class ScannedCandidates {
 public:
  void remember(std::set<std::string> ids) {
    std::lock_guard lock(mu_);
    ids_ = std::move(ids);
  }
  std::set<std::string> ids() const {
    std::lock_guard lock(mu_);
    return ids_;
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> ids_;
};

// A Claude Vodever MCP server that names a command.
struct ClaudeMcpServer {
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};
struct ClaudeServers {
  std::vector<std::pair<std::string, ClaudeMcpServer>> servers;
  std::vector<std::string> warnings;
};

// The kinds asked for; both when none are.
std::set<OnboardingImportSourceKind> source_filter(const std::vector<OnboardingImportSourceKind>& sources);
std::vector<std::filesystem::path> nuvex_config_candidate_paths(const std::filesystem::path& config_dir);
std::vector<std::filesystem::path> claude_vodever_candidate_paths();
std::vector<std::filesystem::path> dedupe_paths(std::vector<std::filesystem::path> paths);

// A YAML file as a mapping (anything else reads as an empty one).
base::Result<base::Json> read_yaml_mapping(const std::filesystem::path& path);
// The trimmed text of `key` when it is a string that is not blank.
std::optional<std::string> yaml_string(const base::Json& mapping, std::string_view key);
bool mapping_contains_string(const base::Json& mapping, std::string_view key);
// The servers with a command, and a warning for each without one.
base::Result<ClaudeServers> read_claude_servers(const std::filesystem::path& path);
std::uint32_t count_skill_dirs(const std::filesystem::path& skills);
// Folders and regular files; links and other kinds are left out.
base::Result<void> copy_dir_recursively(const std::filesystem::path& from, const std::filesystem::path& to);

std::optional<protocol_types::OnboardingImportCandidate> scan_nuvex_config_candidate(const std::filesystem::path& path);
std::optional<protocol_types::OnboardingImportCandidate> scan_claude_vodever_candidate(
    const std::filesystem::path& path);
// Both kinds' candidates, sorted by display name.
protocol_types::OnboardingImportScanResponse scan_onboarding_import_candidates(
    const std::filesystem::path& config_dir, const protocol_types::OnboardingImportScanRequest& request);

// Imports the requested candidates that are among `offered` into `config`
// and the skills folder of `config_dir`; never fails, every problem of a
// candidate becomes a warning.
protocol_types::OnboardingImportApplyResponse apply_onboarding_import_candidates(
    const config::Config& config, const std::filesystem::path& config_dir,
    const protocol_types::OnboardingImportApplyRequest& request, const std::set<std::string>& offered);

}  // namespace nuvex::acp::onboarding
