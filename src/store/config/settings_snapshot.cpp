#include "store/config/settings_snapshot.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <variant>

#include "base/file.hpp"
#include "base/private_file.hpp"

namespace nuvex::config {
namespace {

namespace fs = std::filesystem;

// The file a write to `path` would replace, so that a link keeps pointing
// at the restored text.
ConfigResult<fs::path> target_of(const fs::path& path) {
  auto target = base::private_file_target_path(path);
  if (!target) return std::unexpected(ConfigError::file_from(target.error()));
  return std::move(*target);
}

ConfigResult<std::optional<std::string>> read_if_present(const fs::path& path) {
  const fs::path target = NUVEX_TRY(target_of(path));
  auto text = base::read_file(target);
  if (text) return std::optional<std::string>(std::move(*text));
  if (base::file_error_code(text.error()) == std::errc::no_such_file_or_directory) return std::nullopt;
  return std::unexpected(ConfigError::file_from(text.error()));
}

// The caller holds the lock of the file's writers.
ConfigResult<void> put_back(const fs::path& path, const std::optional<std::string>& text, base::FileMode mode) {
  const fs::path target = NUVEX_TRY(target_of(path));
  if (!text) {
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) return std::unexpected(ConfigError::file_from_errno(errno));
    return {};
  }
  if (auto written = base::write_file_atomically(target, *text, mode); !written)
    return std::unexpected(ConfigError::file_from(written.error()));
  return {};
}

}  // namespace

ConfigResult<SettingsSnapshot> SettingsSnapshot::take(const Config& config) {
  SettingsSnapshot snapshot;
  // Noted from before the reads, so no change after them goes unnoticed.
  snapshot.changed_ = record_changes(config);
  snapshot.settings_text_ = NUVEX_TRY(read_if_present(config.config_paths().back()));
  if (const auto* file = std::get_if<FileStorage>(&config.secret_storage()))
    snapshot.secrets_text_ = NUVEX_TRY(read_if_present(file->path));
  if (auto secrets = config.load_secrets_from_storage()) snapshot.secrets_ = std::move(*secrets);
  return snapshot;
}

ConfigResult<void> SettingsSnapshot::restore(const Config& config) const {
  // Both are tried: a settings file that cannot be put back must not keep a
  // refused key in the secret store.
  auto settings = restore_settings(config);
  auto secrets = restore_secrets(config);
  return settings ? secrets : settings;
}

ConfigResult<void> SettingsSnapshot::restore_settings(const Config& config) const {
  const auto keys = changed_->settings();
  if (keys.empty()) return {};
  const fs::path& user_file = config.config_paths().back();
  return config.update_settings([&](Mapping& now) -> ConfigResult<bool> {
    // No file reads as an empty one, with what a load for a change adds.
    auto read = read_settings_text(settings_text_.value_or(""));
    // A text that did not parse takes no change, so what this process
    // changed came after it was mended by hand; those keys go, and the old
    // text never comes back over the mended one.
    const Mapping was = read ? std::move(*read) : Mapping::object();
    for (const auto& key : keys) {
      if (was.contains(key)) now[key] = was[key];
      else now.erase(key);
    }
    if (now != was || !read) return true;
    NUVEX_TRY(put_back(user_file, settings_text_, base::FileMode::UmaskDefault));
    return false;
  });
}

ConfigResult<void> SettingsSnapshot::restore_secrets(const Config& config) const {
  const auto keys = changed_->secrets();
  if (keys.empty() || !secrets_) return {};
  const auto* file = std::get_if<FileStorage>(&config.secret_storage());
  auto restored = config.mutate_secrets([&](SecretMap& now) -> base::Result<bool> {
    const SecretMap found = now;
    for (const auto& key : keys) {
      if (auto it = secrets_->find(key); it != secrets_->end())
        now[key] = it->second;
      else
        now.erase(key);
    }
    if (file && now == *secrets_) {
      if (auto put = put_back(file->path, secrets_text_, base::FileMode::OwnerOnly); !put)
        return std::unexpected(put.error().into_error());
      return false;
    }
    return now != found;
  });
  // Bytes put back went past the store's cache.
  config.invalidate_secrets_cache();
  return restored;
}

}  // namespace nuvex::config
