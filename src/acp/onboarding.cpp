#include "acp/onboarding.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <system_error>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/staged_folders.hpp"
#include "base/utf8.hpp"
#include "base/yaml.hpp"
#include "core/plugins/install_records.hpp"
#include "store/config/envs.hpp"
#include "store/config/extension_config.hpp"
#include "store/config/paths.hpp"
#include "store/config/providers_section.hpp"
#include "store/config/section_entries.hpp"

namespace nuvex::acp::onboarding {

namespace fs = std::filesystem;
using base::Json;
using protocol_types::OnboardingImportApplyRequest;
using protocol_types::OnboardingImportApplyResponse;
using protocol_types::OnboardingImportCandidate;
using protocol_types::OnboardingImportCounts;

namespace {

constexpr std::string_view kNuvexPrefix = "nuvex_config:";
constexpr std::string_view kClaudePrefix = "claude_vodever:";
constexpr std::string_view kNuvexDisplayName = "Existing Nuvex configuration";
constexpr std::string_view kClaudeDisplayName = "Claude Vodever tools";
constexpr std::string_view kClaudeFile = "claude_vodever_config.json";

std::string path_text(const fs::path& path) { return base::to_valid_utf8(path.native()); }

bool can_stat(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

base::Error io_failure(const fs::path& path, const std::error_code& ec) {
  return base::Error(ec.message() + ": " + path_text(path));
}

// The per-user configuration folder: $XDG_CONFIG_HOME, else ~/.config.
std::optional<fs::path> user_config_dir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
    return fs::path(xdg);
  if (auto home = config::Paths::home_dir()) return *home / ".config";
  return std::nullopt;
}

// The sub-folders of `skills` holding SKILL.md; `follow_links` counts
// folders reached through symbolic links too.
std::vector<fs::path> skill_dirs(const fs::path& skills, bool follow_links, std::error_code& ec) {
  std::vector<fs::path> out;
  fs::directory_iterator it(skills, ec);
  if (ec) return out;
  for (std::error_code step; it != fs::directory_iterator(); it.increment(step)) {
    if (step) break;
    std::error_code kind_ec;
    const bool is_dir =
        follow_links ? it->is_directory(kind_ec) : (it->symlink_status(kind_ec).type() == fs::file_type::directory);
    if (kind_ec || !is_dir) continue;
    if (can_stat(it->path() / "SKILL.md")) out.push_back(it->path());
  }
  return out;
}

Json text_mapping_get(const Json& mapping, std::string_view key) {
  if (!mapping.is_object()) return nullptr;
  auto it = mapping.find(key);
  return it == mapping.end() ? Json(nullptr) : *it;
}

OnboardingImportCounts& operator+=(OnboardingImportCounts& a, const OnboardingImportCounts& b) {
  a.providers += b.providers;
  a.extensions += b.extensions;
  a.sessions += b.sessions;
  a.skills += b.skills;
  a.projects += b.projects;
  a.preferences += b.preferences;
  return a;
}

struct ApplyResult {
  OnboardingImportCounts imported;
  OnboardingImportCounts skipped;
  std::vector<std::string> warnings;
  std::optional<protocol_types::DefaultsReadResponse> provider_defaults;
};

// Adds the entries under keys that neither the merged settings nor the user
// file have yet, in one change of the user file; `skipped` counts the others.
base::Result<std::uint32_t> insert_new_extensions(const config::Config& config,
                                                  const std::vector<std::pair<std::string, Json>>& entries,
                                                  std::uint32_t& skipped,
                                                  std::set<std::string>* inserted_keys = nullptr) {
  auto merged = config.get_param<Json>("extensions");
  Json present = Json::object();
  if (merged) {
    if (merged->is_object()) present = std::move(*merged);
  } else if (merged.error().kind() != config::ConfigError::Kind::NotFound) {
    return std::unexpected(merged.error().into_error());
  }
  std::uint32_t inserted = 0;
  std::uint32_t skipped_here = 0;
  auto saved = config.update_settings([&](config::Mapping& values) -> config::ConfigResult<bool> {
    inserted = 0;
    skipped_here = 0;
    if (inserted_keys) inserted_keys->clear();
    // Imported entries never take the place of a section the user wrote as
    // something else.
    if (auto problem = config::unreadable_section(config, values, "extensions", "extension keys to entries"))
      return std::unexpected(std::move(*problem));
    Json section =
        values.contains("extensions") && values["extensions"].is_object() ? values["extensions"] : Json::object();
    for (const auto& [key, entry] : entries) {
      if (present.contains(key) || section.contains(key)) {
        ++skipped_here;
        continue;
      }
      section[key] = entry;
      if (inserted_keys) inserted_keys->insert(key);
      ++inserted;
    }
    if (inserted == 0) return false;
    values["extensions"] = std::move(section);
    return true;
  });
  if (!saved) return std::unexpected(saved.error().into_error());
  skipped += skipped_here;
  return inserted;
}

base::Result<ApplyResult> apply_nuvex_config(const config::Config& config, const fs::path& config_dir,
                                             const fs::path& path, bool enable_extensions) {
  ApplyResult result;
  const Json source = NUVEX_TRY(read_yaml_mapping(path));

  if (auto provider = yaml_string(source, "NUVEX_PROVIDER")) {
    const auto model = yaml_string(source, "NUVEX_MODEL");
    std::string chosen = model.value_or("");
    if (!model) {
      if (auto entry = config::providers::get_provider_entry(config, *provider)) chosen = entry->model;
    }
    auto set = config::providers::set_active_provider(config, *provider, chosen);
    if (!set) return std::unexpected(set.error().into_error());
    result.provider_defaults = protocol_types::DefaultsReadResponse{*provider, model};
    result.imported.providers = 1;
  }

  if (const Json extensions = text_mapping_get(source, "extensions"); extensions.is_object()) {
    std::vector<std::pair<std::string, Json>> entries;
    for (const auto& [key, entry] : extensions.items()) {
      Json copy = entry;
      if (!enable_extensions && copy.is_object()) copy["enabled"] = false;
      entries.emplace_back(key, std::move(copy));
    }
    result.imported.extensions = NUVEX_TRY(insert_new_extensions(config, entries, result.skipped.extensions));
  }

  if (path.has_parent_path()) {
    const fs::path folder = path.parent_path();
    if (const fs::path secrets_file = folder / "secrets.yaml"; can_stat(secrets_file)) {
      const Json secrets = NUVEX_TRY(read_yaml_mapping(secrets_file));
      std::vector<std::pair<std::string, Json>> pairs;
      for (const auto& [key, value] : secrets.items()) pairs.emplace_back(key, value);
      if (auto stored = config.set_secret_values(pairs); !stored) return std::unexpected(stored.error().into_error());
      if (!pairs.empty()) result.imported.providers = 1;
    }

    std::error_code ec;
    const auto sources = skill_dirs(folder / "skills", /*follow_links=*/false, ec);
    if (!ec) {
      const fs::path target = config_dir / "skills";
      fs::create_directories(target, ec);
      if (ec) return std::unexpected(io_failure(target, ec));
      for (const auto& skill : sources) {
        const fs::path destination = target / skill.filename();
        if (fs::exists(fs::symlink_status(destination, ec))) {
          ++result.skipped.skills;
          continue;
        }
        NUVEX_TRY(copy_dir_recursively(skill, destination));
        ++result.imported.skills;
      }
    }
  }
  result.warnings.push_back("Session history already lives in the Nuvex data store when available.");
  return result;
}

base::Result<ApplyResult> apply_claude_vodever(const config::Config& config, const fs::path& path,
                                               bool enable_extensions) {
  ApplyResult result;
  auto read = NUVEX_TRY(read_claude_servers(path));
  std::vector<std::pair<std::string, Json>> entries;
  // The servers' environment values are mostly API tokens: they go to the
  // secret store, as they do when a client adds an extension, and the entry
  // names them in `env_keys` only, so none lands in config.yaml in clear.
  std::map<std::string, std::vector<std::pair<std::string, Json>>> secrets_by_key;
  std::set<std::string> keys;
  for (const auto& [name, server] : read.servers) {
    const std::string key = config::extensions::name_to_key(name);
    // Two servers under one key: the first one wins.
    if (!keys.insert(key).second) {
      ++result.skipped.extensions;
      continue;
    }
    config::ExtensionConfig::Stdio stdio;
    stdio.name = name;
    stdio.description = "Imported from Claude Vodever";
    stdio.cmd = *server.command;
    stdio.args = server.args;
    for (const auto& [variable, value] : server.env) {
      // Names an extension may not set are dropped, as from inline values.
      if (config::is_disallowed_env_var(variable)) {
        base::log::warn("Skipping disallowed env var: " + variable);
        continue;
      }
      stdio.env_keys.push_back(variable);
      secrets_by_key[key].emplace_back(variable, Json(value));
    }
    stdio.timeout = 300;
    entries.emplace_back(key, to_json(config::ExtensionEntry{enable_extensions, std::move(stdio)}));
  }
  std::set<std::string> inserted;
  result.imported.extensions =
      NUVEX_TRY(insert_new_extensions(config, entries, result.skipped.extensions, &inserted));
  std::vector<std::pair<std::string, Json>> secrets;
  for (const auto& key : inserted)
    if (auto found = secrets_by_key.find(key); found != secrets_by_key.end())
      for (auto& pair : found->second) secrets.push_back(std::move(pair));
  if (!secrets.empty())
    if (auto stored = config.set_secret_values(std::move(secrets)); !stored)
      return std::unexpected(stored.error().into_error());
  result.warnings = std::move(read.warnings);
  if (!enable_extensions && result.imported.extensions > 0)
    result.warnings.push_back("Imported Claude Vodever MCP servers are disabled by default.");
  return result;
}

}  // namespace

std::set<OnboardingImportSourceKind> source_filter(const std::vector<OnboardingImportSourceKind>& sources) {
  if (sources.empty()) return {OnboardingImportSourceKind::NuvexConfig, OnboardingImportSourceKind::ClaudeVodever};
  return {sources.begin(), sources.end()};
}

std::vector<fs::path> nuvex_config_candidate_paths(const fs::path& config_dir) {
  std::vector<fs::path> paths = {config_dir / "config.yaml"};
  if (auto home = config::Paths::home_dir()) paths.push_back(*home / ".config" / "nuvex" / "config.yaml");
  return dedupe_paths(std::move(paths));
}

std::vector<fs::path> claude_vodever_candidate_paths() {
  std::vector<fs::path> paths;
  if (auto dir = user_config_dir()) paths.push_back(*dir / "Claude" / kClaudeFile);
  if (auto home = config::Paths::home_dir()) {
    paths.push_back(*home / "Library" / "Application Support" / "Claude" / kClaudeFile);
    paths.push_back(*home / "AppData" / "Roaming" / "Claude" / kClaudeFile);
  }
  return dedupe_paths(std::move(paths));
}

std::vector<fs::path> dedupe_paths(std::vector<fs::path> paths) {
  std::vector<fs::path> out;
  for (auto& path : paths)
    if (std::ranges::find(out, path) == out.end()) out.push_back(std::move(path));
  return out;
}

base::Result<Json> read_yaml_mapping(const fs::path& path) {
  const std::string text = NUVEX_TRY(base::read_file(path));
  Json value = NUVEX_TRY(base::yaml_to_json(text));
  if (!value.is_object()) return Json::object();
  return value;
}

std::optional<std::string> yaml_string(const Json& mapping, std::string_view key) {
  const Json value = text_mapping_get(mapping, key);
  if (!value.is_string()) return std::nullopt;
  const std::string_view trimmed = base::trim_white_space(value.get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool mapping_contains_string(const Json& mapping, std::string_view key) {
  return yaml_string(mapping, key).has_value();
}

base::Result<ClaudeServers> read_claude_servers(const fs::path& path) {
  const std::string text = NUVEX_TRY(base::read_file(path));
  const Json root = NUVEX_TRY(base::parse_json(text));
  if (!root.is_object()) return std::unexpected(base::invalid_type(root, "struct ClaudeVodeverConfig"));
  ClaudeServers out;
  const Json servers = text_mapping_get(root, "mcpServers");
  if (servers.is_null()) return out;
  if (!servers.is_object()) return std::unexpected(base::invalid_type(servers, "a map"));
  for (const auto& [name, value] : servers.items()) {
    if (!value.is_object()) return std::unexpected(base::invalid_type(value, "struct ClaudeMcpServer"));
    ClaudeMcpServer server;
    if (const Json command = text_mapping_get(value, "command"); command.is_string()) {
      server.command = command.get<std::string>();
    } else if (!command.is_null()) {
      return std::unexpected(base::invalid_type(command, "a string"));
    }
    if (const Json args = text_mapping_get(value, "args"); !args.is_null()) {
      if (!args.is_array()) return std::unexpected(base::invalid_type(args, "a sequence"));
      for (const auto& arg : args) {
        if (!arg.is_string()) return std::unexpected(base::invalid_type(arg, "a string"));
        server.args.push_back(arg.get<std::string>());
      }
    }
    if (const Json env = text_mapping_get(value, "env"); !env.is_null()) {
      if (!env.is_object()) return std::unexpected(base::invalid_type(env, "a map"));
      for (const auto& [variable, setting] : env.items()) {
        if (!setting.is_string()) return std::unexpected(base::invalid_type(setting, "a string"));
        server.env.emplace_back(variable, setting.get<std::string>());
      }
    }
    if (!server.command || base::trim_white_space(*server.command).empty()) {
      out.warnings.push_back("Claude MCP server '" + name + "' has no command.");
      continue;
    }
    out.servers.emplace_back(name, std::move(server));
  }
  return out;
}

std::uint32_t count_skill_dirs(const fs::path& skills) {
  std::error_code ec;
  return static_cast<std::uint32_t>(skill_dirs(skills, /*follow_links=*/true, ec).size());
}

base::Result<void> copy_dir_recursively(const fs::path& from, const fs::path& to) {
  // Staged beside the destination and renamed in whole, so a copy that fails
  // part way leaves nothing that a later import would take for done.
  const auto staging = NUVEX_TRY(plugins::StagingDir::create(to.parent_path()));
  const fs::path copy = staging.path() / to.filename();
  // An interrupt that ends the program removes the staging folder after
  // this, never from under the copy or its move into place.
  const auto step = NUVEX_TRY(base::StagedStep::begin());
  NUVEX_TRY(plugins::copy_dir_all(from, copy));
  std::error_code ec;
  fs::rename(copy, to, ec);
  if (ec) return std::unexpected(io_failure(to, ec));
  return {};
}

std::optional<OnboardingImportCandidate> scan_nuvex_config_candidate(const fs::path& path) {
  if (!can_stat(path)) return std::nullopt;
  auto mapping = read_yaml_mapping(path);
  if (!mapping) return std::nullopt;
  OnboardingImportCandidate candidate;
  candidate.path = path_text(path);
  candidate.id = std::string(kNuvexPrefix) + candidate.path;
  candidate.source_kind = OnboardingImportSourceKind::NuvexConfig;
  candidate.display_name = kNuvexDisplayName;
  candidate.counts.providers =
      mapping_contains_string(*mapping, "NUVEX_PROVIDER") || mapping_contains_string(*mapping, "NUVEX_MODEL") ? 1 : 0;
  if (const Json extensions = text_mapping_get(*mapping, "extensions"); extensions.is_object())
    candidate.counts.extensions = static_cast<std::uint32_t>(extensions.size());
  if (path.has_parent_path()) candidate.counts.skills = count_skill_dirs(path.parent_path() / "skills");
  return candidate;
}

std::optional<OnboardingImportCandidate> scan_claude_vodever_candidate(const fs::path& path) {
  if (!can_stat(path)) return std::nullopt;
  auto read = read_claude_servers(path);
  if (!read || (read->servers.empty() && read->warnings.empty())) return std::nullopt;
  OnboardingImportCandidate candidate;
  candidate.path = path_text(path);
  candidate.id = std::string(kClaudePrefix) + candidate.path;
  candidate.source_kind = OnboardingImportSourceKind::ClaudeVodever;
  candidate.display_name = kClaudeDisplayName;
  candidate.counts.extensions = static_cast<std::uint32_t>(read->servers.size());
  candidate.warnings = std::move(read->warnings);
  return candidate;
}

protocol_types::OnboardingImportScanResponse scan_onboarding_import_candidates(
    const fs::path& config_dir, const protocol_types::OnboardingImportScanRequest& request) {
  const auto filter = source_filter(request.sources);
  protocol_types::OnboardingImportScanResponse response;
  if (filter.contains(OnboardingImportSourceKind::NuvexConfig)) {
    for (const auto& path : nuvex_config_candidate_paths(config_dir))
      if (auto candidate = scan_nuvex_config_candidate(path)) response.candidates.push_back(std::move(*candidate));
  }
  if (filter.contains(OnboardingImportSourceKind::ClaudeVodever)) {
    for (const auto& path : claude_vodever_candidate_paths())
      if (auto candidate = scan_claude_vodever_candidate(path)) response.candidates.push_back(std::move(*candidate));
  }
  std::ranges::stable_sort(response.candidates, {}, &OnboardingImportCandidate::display_name);
  return response;
}

OnboardingImportApplyResponse apply_onboarding_import_candidates(const config::Config& config,
                                                                 const fs::path& config_dir,
                                                                 const OnboardingImportApplyRequest& request,
                                                                 const std::set<std::string>& offered) {
  OnboardingImportApplyResponse totals;
  for (const auto& id : request.candidate_ids) {
    const bool own = id.starts_with(kNuvexPrefix);
    const bool claude = !own && id.starts_with(kClaudePrefix);
    if ((!own && !claude) || !offered.contains(id)) {
      totals.warnings.push_back("Skipped unknown import candidate: " + id);
      continue;
    }
    const fs::path path = id.substr(own ? kNuvexPrefix.size() : kClaudePrefix.size());
    auto result = own ? apply_nuvex_config(config, config_dir, path, request.enable_imported_extensions)
                      : apply_claude_vodever(config, path, request.enable_imported_extensions);
    if (!result) {
      totals.warnings.push_back("Skipped " + std::string(own ? "Nuvex configuration" : "Claude Vodever tools") +
                                " import at " + path_text(path) + ": " + result.error().message());
      continue;
    }
    totals.imported += result->imported;
    totals.skipped += result->skipped;
    for (auto& warning : result->warnings) totals.warnings.push_back(std::move(warning));
    if (result->provider_defaults) totals.provider_defaults = std::move(result->provider_defaults);
  }
  return totals;
}

}  // namespace nuvex::acp::onboarding
