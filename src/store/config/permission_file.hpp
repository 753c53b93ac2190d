#pragma once

// The user's and smart-approve's standing tool decisions, kept in
// "permission.yaml" in the config directory. Each manager answers reads from
// its own in-memory copy; writes re-read the file under an advisory lock so
// that several managers (in this or other processes) never lose each other's
// changes. A failure is returned to the caller: a long-running server keeps
// serving with the lists it already has.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.hpp"

namespace nuvex::mcp {
struct Tool;
}

namespace nuvex::config {

enum class StoredPermissionLevel { AlwaysAllow, AskBefore, NeverAllow };

// "always_allow", "ask_before", "never_allow".
std::string_view to_string(StoredPermissionLevel level);

// One principal's lists. All three keys are required when read and written
// in this order; other keys are dropped.
struct PermissionConfig {
  std::vector<std::string> always_allow;
  std::vector<std::string> ask_before;
  std::vector<std::string> never_allow;
  bool operator==(const PermissionConfig&) const = default;
};

base::Json to_json(const PermissionConfig& config);
base::Result<PermissionConfig> from_json(base::Json& v, base::Tag<PermissionConfig>);

// Principal name ("user", "smart_approve", or any other kept as is) to lists.
using PermissionMap = std::map<std::string, PermissionConfig, std::less<>>;

inline constexpr std::string_view kUserPrincipal = "user";
inline constexpr std::string_view kSmartApprovePrincipal = "smart_approve";

class PermissionManager {
 public:
  // Loads "permission.yaml" from `directory`, creating the directory when the
  // file is not there. A corrupt file refuses the manager (and is logged).
  static base::Result<std::shared_ptr<PermissionManager>> create(std::filesystem::path directory);

  // The process-wide manager over the config directory, created on first
  // successful call; a failed creation is retried by the next call.
  static base::Result<std::shared_ptr<PermissionManager>> instance();

  std::optional<StoredPermissionLevel> get_permission(std::string_view principal, std::string_view tool) const;
  std::optional<StoredPermissionLevel> get_user_permission(std::string_view tool) const;

  // Moves `tool` into the list of `level` (removing it from the others).
  base::Result<void> update_permission(std::string_view principal, std::string_view tool,
                                       StoredPermissionLevel level);
  base::Result<void> update_user_permission(std::string_view tool, StoredPermissionLevel level);

  // Drops every "<key>__<tool>" name from every principal.
  base::Result<void> remove_extension(std::string_view extension_key);

  // Puts the tools whose annotations say readOnlyHint: false into the
  // smart-approve principal's ask-before list. Touches no file when no tool
  // qualifies.
  base::Result<void> apply_tool_annotations(std::span<const mcp::Tool> tools);

  const std::filesystem::path& file_path() const { return file_path_; }

  PermissionManager(const PermissionManager&) = delete;
  PermissionManager& operator=(const PermissionManager&) = delete;

 private:
  PermissionManager(std::filesystem::path file_path, PermissionMap principals)
      : file_path_(std::move(file_path)), principals_(std::move(principals)) {}

  template <class Change>
  base::Result<void> locked_write(Change&& change);

  std::filesystem::path file_path_;
  mutable std::shared_mutex mutex_;
  PermissionMap principals_;
};

}  // namespace nuvex::config
