#include "store/config/permission_file.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/record_codec.hpp"
#include "base/sentence.hpp"
#include "mcp_sdk/types.hpp"
#include "store/config/paths.hpp"

namespace nuvex::config {

namespace fs = std::filesystem;
using base::Error;
using base::Json;
using base::Result;

namespace {

constexpr std::string_view kFileName = "permission.yaml";

Error os_error(int err, std::string_view message) {
  return Error(std::error_code(err, std::generic_category()).message()).context(std::string(message));
}

Error os_error(const std::error_code& ec, std::string_view message) {
  return Error(ec.message()).context(std::string(message));
}

std::vector<std::string>& list_of(PermissionConfig& config, StoredPermissionLevel level) {
  switch (level) {
    case StoredPermissionLevel::AlwaysAllow: return config.always_allow;
    case StoredPermissionLevel::AskBefore: return config.ask_before;
    case StoredPermissionLevel::NeverAllow: return config.never_allow;
  }
  return config.ask_before;
}

template <class Pred>
void erase_from_all(PermissionConfig& config, Pred pred) {
  std::erase_if(config.always_allow, pred);
  std::erase_if(config.ask_before, pred);
  std::erase_if(config.never_allow, pred);
}

void set_level(PermissionMap& map, std::string_view principal, std::string_view tool, StoredPermissionLevel level) {
  auto it = map.find(principal);
  if (it == map.end()) it = map.emplace(std::string(principal), PermissionConfig{}).first;
  erase_from_all(it->second, [&](const std::string& name) { return name == tool; });
  list_of(it->second, level).emplace_back(tool);
}

// The file named by `file_path`, or, when that is a symbolic link, its target:
// replacing the link would silently detach a file the user keeps elsewhere.
// Only one level is followed.
Result<fs::path> permission_storage_path(const fs::path& file_path) {
  struct stat st {};
  if (::lstat(file_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return file_path;
    return std::unexpected(os_error(errno, "Failed to inspect permission.yaml"));
  }
  if (!S_ISLNK(st.st_mode)) return file_path;
  std::error_code ec;
  fs::path target = fs::read_symlink(file_path, ec);
  if (ec) return std::unexpected(os_error(ec, "Failed to resolve permission.yaml symlink"));
  if (target.is_absolute()) return target;
  if (!file_path.has_parent_path()) return base::fail("permission.yaml must have a parent directory");
  return file_path.parent_path() / target;
}

// The whole file, or nothing when it does not exist.
Result<std::optional<std::string>> read_if_exists(const fs::path& path) {
  auto text = base::read_file(path);
  if (text) return std::optional<std::string>(std::move(*text));
  const std::error_code code = base::file_error_code(text.error());
  if (code == std::errc::no_such_file_or_directory) return std::optional<std::string>();
  return std::unexpected(os_error(code, "Failed to read permission.yaml"));
}

// A corrupt file is never repaired or replaced here: the user's decisions in
// it would be lost, so the caller is refused until the user fixes it.
Result<PermissionMap> parse_permission_map(const fs::path& path, std::string_view text) {
  auto parsed = [&]() -> Result<PermissionMap> {
    Json doc = NUVEX_TRY(base::yaml_to_json(text));
    if (!doc.is_object()) return std::unexpected(base::invalid_type(doc, "a map"));
    PermissionMap map;
    for (auto& [principal, config] : doc.get_ref<Json::object_t&>())
      map.emplace(principal, NUVEX_TRY(from_json(config, base::Tag<PermissionConfig>{})));
    return map;
  }();
  if (parsed) return std::move(*parsed);
  base::log::error(fmt::format("Failed to parse {}: {} Refusing to start with corrupted permission config.",
                               path.string(), base::as_sentence(parsed.error().full_message())));
  return std::unexpected(
      Error(fmt::format("Corrupted permission config at {}. Fix or remove the file to continue.", path.string()))
          .caused_by(std::move(parsed).error()));
}

Result<PermissionMap> load_permission_map(const fs::path& path) {
  auto text = NUVEX_TRY(read_if_exists(path));
  if (!text) return std::unexpected(os_error(ENOENT, "Failed to read permission.yaml"));
  return parse_permission_map(path, *text);
}

// Replaced in one step, so the file holds either its old or its new content,
// never a part.
Result<void> write_permission_map(const fs::path& path, const PermissionMap& map) {
  Json doc = Json::object();
  for (const auto& [principal, config] : map) doc[principal] = to_json(config);
  const std::string text = base::json_to_yaml(doc);

  if (!path.has_parent_path()) return base::fail("permission.yaml must have a parent directory");
  if (auto written = base::write_file_atomically(path, text, base::FileMode::OwnerOnly); !written)
    return std::unexpected(os_error(base::file_error_code(written.error()), "Failed to write to permission.yaml"));
  return {};
}

}  // namespace

std::string_view to_string(StoredPermissionLevel level) {
  switch (level) {
    case StoredPermissionLevel::AlwaysAllow: return "always_allow";
    case StoredPermissionLevel::AskBefore: return "ask_before";
    case StoredPermissionLevel::NeverAllow: return "never_allow";
  }
  return "ask_before";
}

namespace {

constexpr auto kPermissionConfigFields =
    base::codec::record<PermissionConfig>("PermissionConfig",
                                          base::codec::required("always_allow", &PermissionConfig::always_allow),
                                          base::codec::required("ask_before", &PermissionConfig::ask_before),
                                          base::codec::required("never_allow", &PermissionConfig::never_allow))
        .objects_only()
        .in_table_order();

}  // namespace

Json to_json(const PermissionConfig& config) { return base::codec::write(kPermissionConfigFields, config); }

Result<PermissionConfig> from_json(Json& v, base::Tag<PermissionConfig>) {
  return base::codec::read(kPermissionConfigFields, v);
}

Result<std::shared_ptr<PermissionManager>> PermissionManager::create(fs::path directory) {
  fs::path file_path = directory / kFileName;
  PermissionMap principals;
  struct stat st {};
  if (::stat(file_path.c_str(), &st) != 0) {
    std::error_code ec;
    fs::create_directories(directory, ec);
    if (ec) return std::unexpected(os_error(ec, "Failed to create config directory"));
  } else {
    principals = NUVEX_TRY(load_permission_map(file_path));
  }
  return std::shared_ptr<PermissionManager>(new PermissionManager(std::move(file_path), std::move(principals)));
}

Result<std::shared_ptr<PermissionManager>> PermissionManager::instance() {
  static std::mutex mutex;
  static std::shared_ptr<PermissionManager> manager;
  std::lock_guard lock(mutex);
  if (!manager) manager = NUVEX_TRY(create(Paths::config_dir()));
  return manager;
}

std::optional<StoredPermissionLevel> PermissionManager::get_permission(std::string_view principal,
                                                                       std::string_view tool) const {
  std::shared_lock lock(mutex_);
  auto it = principals_.find(principal);
  if (it == principals_.end()) return std::nullopt;
  auto has = [&](const std::vector<std::string>& names) { return std::ranges::find(names, tool) != names.end(); };
  // A hand-edited file may list a tool twice; refusal wins, then allowance.
  if (has(it->second.never_allow)) return StoredPermissionLevel::NeverAllow;
  if (has(it->second.always_allow)) return StoredPermissionLevel::AlwaysAllow;
  if (has(it->second.ask_before)) return StoredPermissionLevel::AskBefore;
  return std::nullopt;
}

std::optional<StoredPermissionLevel> PermissionManager::get_user_permission(std::string_view tool) const {
  return get_permission(kUserPrincipal, tool);
}

// Lock order: the in-memory lock, then the file lock. The file is re-read
// under both so that changes other managers wrote since are kept; the
// in-memory copy is replaced only once the new file is in place.
template <class Change>
Result<void> PermissionManager::locked_write(Change&& change) {
  std::unique_lock lock(mutex_);
  const fs::path storage = NUVEX_TRY(permission_storage_path(file_path_));

  fs::path lock_path = storage;
  lock_path.replace_extension("yaml.lock");
  auto file_lock = base::FileLock::acquire(lock_path);
  if (!file_lock) {
    const base::FileLockError& error = file_lock.error();
    return std::unexpected(os_error(error.code, error.kind == base::FileLockError::Kind::Open
                                                    ? "Failed to open permission.yaml lock file"
                                                    : "Failed to lock permission.yaml"));
  }

  auto text = NUVEX_TRY(read_if_exists(storage));
  PermissionMap fresh = text ? NUVEX_TRY(parse_permission_map(storage, *text)) : PermissionMap{};
  change(fresh);
  NUVEX_TRY(write_permission_map(storage, fresh));
  principals_ = std::move(fresh);
  return {};
}

Result<void> PermissionManager::update_permission(std::string_view principal, std::string_view tool,
                                                  StoredPermissionLevel level) {
  return locked_write([&](PermissionMap& map) { set_level(map, principal, tool, level); });
}

Result<void> PermissionManager::update_user_permission(std::string_view tool, StoredPermissionLevel level) {
  return update_permission(kUserPrincipal, tool, level);
}

Result<void> PermissionManager::remove_extension(std::string_view extension_key) {
  const std::string prefix = std::string(extension_key) + "__";
  return locked_write([&](PermissionMap& map) {
    for (auto& [principal, config] : map)
      erase_from_all(config, [&](const std::string& name) { return name.starts_with(prefix); });
  });
}

Result<void> PermissionManager::apply_tool_annotations(std::span<const mcp::Tool> tools) {
  std::vector<std::string_view> writers;
  for (const auto& tool : tools) {
    if (!tool.annotations || !tool.annotations->is_object()) continue;
    auto hint = tool.annotations->find("readOnlyHint");
    if (hint != tool.annotations->end() && hint->is_boolean() && !hint->get<bool>()) writers.push_back(tool.name);
  }
  if (writers.empty()) return {};
  return locked_write([&](PermissionMap& map) {
    for (auto name : writers) set_level(map, kSmartApprovePrincipal, name, StoredPermissionLevel::AskBefore);
  });
}

}  // namespace nuvex::config
