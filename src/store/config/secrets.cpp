// The secret map: one JSON object kept whole in a keyring item, or in
// "secrets.yaml" when the keyring is switched off or can't be reached.

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include <utf8proc.h>

#include "base/ascii.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/private_file.hpp"
#include "base/utf8.hpp"
#include "base/yaml.hpp"
#include "store/config/change_record.hpp"
#include "store/config/config.hpp"
#include "store/config/paths.hpp"
#include "platform/keyring.hpp"

namespace nuvex::config {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKeyringAccount = "secrets";
constexpr std::string_view kSecretsFileName = "secrets.yaml";

// The environment variable that overrides a secret: its key in upper case.
std::string env_name(std::string_view key) { return base::to_upper(key); }

// The variable's text; a value that is not UTF-8 counts as unset.
std::optional<std::string> env_text(std::string_view key) {
  const char* value = std::getenv(env_name(key).c_str());
  if (!value || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

Json to_json_object(const SecretMap& secrets) {
  Json object = Json::object();
  for (const auto& [key, value] : secrets) object[key] = value;
  return object;
}

fs::path config_dir_secrets_file() { return Paths::config_dir() / kSecretsFileName; }

ConfigResult<void> write_secrets_file(const fs::path& path, const SecretMap& secrets) {
  // A killed earlier write may have left a copy of the secrets beside the
  // file, one perhaps since removed.
  if (auto target = base::private_file_target_path(path)) base::remove_stale_temporary_files_beside(*target);
  if (auto written = base::write_private_file(path, base::json_to_yaml(to_json_object(secrets))); !written)
    return std::unexpected(ConfigError::file_from(written.error()));
  return {};
}

platform::KeyringResult<std::string> read_keyring(const KeyringStorage& storage) {
  auto item = NUVEX_TRY(platform::keyring_backend()->open(storage.service, kKeyringAccount));
  return item->get_password();
}

platform::KeyringResult<void> write_keyring(const KeyringStorage& storage, std::string_view password) {
  auto item = NUVEX_TRY(platform::keyring_backend()->open(storage.service, kKeyringAccount));
  return item->set_password(password);
}

}  // namespace

// ---- reading ----

ConfigResult<Json> Config::read_secret_value(std::string_view key, bool text_target) const {
  // A text secret takes the variable's text as it stands: parsing it first
  // would turn a key such as 12345 or true into a number or a boolean and
  // refuse it.
  if (auto text = env_text(key)) return text_target ? Json(std::move(*text)) : parse_env_value(*text);
  auto secrets = NUVEX_TRY(all_secrets());
  auto it = secrets.find(std::string(key));
  if (it == secrets.end()) return std::unexpected(ConfigError::not_found(std::string(key)));
  return std::move(it->second);
}

ConfigResult<std::map<std::string, std::string>> Config::get_secrets(
    std::string_view required_key, const std::vector<std::string>& optional_keys) const {
  // When the required secret comes from the environment its companions must
  // too, so that one credential is never paired with another one's options.
  const bool from_env = env_text(required_key).has_value();
  auto read = [&](std::string_view key) -> ConfigResult<std::string> {
    if (!from_env) return get_secret<std::string>(key);
    if (auto text = env_text(key)) return std::move(*text);
    return std::unexpected(ConfigError::not_found(std::string(key)));
  };
  std::map<std::string, std::string> out;
  out.emplace(std::string(required_key), NUVEX_TRY(read(required_key)));
  for (const auto& key : optional_keys)
    if (auto value = read(key)) out.insert_or_assign(key, std::move(*value));
  return out;
}

ConfigResult<SecretMap> Config::all_secrets() const {
  // Held across the storage read so that concurrent readers wait for one
  // keyring access instead of each making their own.
  std::lock_guard lock(secrets_cache_mutex_);
  if (secrets_cache_) return *secrets_cache_;
  base::log::debug("secrets cache miss, fetching from storage");
  auto secrets = NUVEX_TRY(load_secrets_from_storage());
  secrets_cache_ = secrets;
  return secrets;
}

void Config::invalidate_secrets_cache() const {
  std::lock_guard lock(secrets_cache_mutex_);
  secrets_cache_.reset();
}

ConfigResult<SecretMap> Config::load_secrets_from_storage() const {
  if (const auto* file = std::get_if<FileStorage>(&secret_storage_)) return read_secrets_from_file(file->path);

  auto password = read_keyring(std::get<KeyringStorage>(secret_storage_));
  if (!password) {
    auto error = handle_keyring_fallback_error(password.error().display());
    if (error.kind() == ConfigError::Kind::FallbackToFileStorage) return fallback_to_file_storage();
    // No item yet: whatever a fallback left in the file is the current map.
    if (error.kind() == ConfigError::Kind::KeyringError &&
        (error.text().find("No entry found") != std::string::npos ||
         error.text().find("No matching entry found") != std::string::npos))
      return fallback_to_file_storage();
    return std::unexpected(std::move(error));
  }
  auto secrets = base::read_json_text<SecretMap>(*password);
  if (!secrets) return std::unexpected(ConfigError::deserialize(secrets.error().message()));
  return std::move(*secrets);
}

ConfigResult<SecretMap> Config::read_secrets_from_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SecretMap{};

  auto read = base::read_file(path);
  if (!read) return std::unexpected(ConfigError::file_from_errno(base::file_error_code(read.error()).value()));
  const std::string text = std::move(*read);
  if (!base::is_valid_utf8(text))
    return std::unexpected(ConfigError::file(std::make_error_code(std::errc::illegal_byte_sequence),
                                             "stream did not contain valid UTF-8"));

  auto value = base::yaml_to_json(text);
  if (!value) return std::unexpected(ConfigError::deserialize(value.error().message()));
  if (value->is_null()) return SecretMap{};
  // Text that is no mapping (a colon lost by hand) still holds the user's
  // keys: reading it as no secrets would let the next change write over it.
  if (!value->is_object())
    return std::unexpected(ConfigError::deserialize(
        fmt::format("secrets file {} is not a mapping of names to secrets", base::quoted_path(path))));
  auto secrets = base::read_json_value<SecretMap>(*value);
  if (!secrets) return std::unexpected(ConfigError::deserialize(secrets.error().message()));
  return std::move(*secrets);
}

ConfigResult<SecretMap> Config::fallback_to_file_storage() { return read_secrets_from_file(config_dir_secrets_file()); }

// ---- keyring failures ----

bool Config::is_keyring_availability_error(std::string_view error_text) {
  const std::string lowered = base::ascii_lower(error_text);
  for (std::string_view word :
       {"keyring", "dbus", "org.freedesktop.secrets", "platform secure storage", "no secret service"})
    if (lowered.find(word) != std::string::npos) return true;
  return false;
}

namespace {

// Later stores of this process, and child processes, start on file storage.
void remember_keyring_unavailable() {
  ::setenv("NUVEX_DISABLE_KEYRING", "1", 1);
  base::log::warn("Keyring unavailable. Using file storage for secrets.");
}

}  // namespace

ConfigError Config::handle_keyring_fallback_error(std::string_view error_text) {
  if (!is_keyring_availability_error(error_text)) return ConfigError::keyring(std::string(error_text));
  remember_keyring_unavailable();
  return ConfigError::fallback_to_file_storage();
}

ConfigError Config::handle_keyring_fallback_error(std::string_view error_text, const SecretMap& written) {
  if (!is_keyring_availability_error(error_text)) return ConfigError::keyring(std::string(error_text));
  remember_keyring_unavailable();
  std::error_code ec;
  fs::create_directories(Paths::config_dir(), ec);
  if (ec) return ConfigError::file(ec, ec.message());
  if (auto stored = write_secrets_file(config_dir_secrets_file(), written); !stored) return std::move(stored).error();
  return ConfigError::fallback_to_file_storage();
}

// ---- changing ----

ConfigResult<void> Config::write_all_secrets(const SecretMap& secrets) const {
  if (const auto* file = std::get_if<FileStorage>(&secret_storage_)) {
    NUVEX_TRY(write_secrets_file(file->path, secrets));
    invalidate_secrets_cache();
    return {};
  }

  if (auto stored = write_keyring(std::get<KeyringStorage>(secret_storage_), base::to_compact(to_json_object(secrets)));
      !stored) {
    // A fallback has put the map in the secrets file, which counts as stored.
    auto error = handle_keyring_fallback_error(stored.error().display(), secrets);
    if (error.kind() != ConfigError::Kind::FallbackToFileStorage) return std::unexpected(std::move(error));
  }
  invalidate_secrets_cache();
  return {};
}

ConfigResult<base::FileLock> Config::lock_secrets_for_mutation() const {
  const auto* file = std::get_if<FileStorage>(&secret_storage_);
  auto target = base::private_file_target_path(file ? file->path : config_dir_secrets_file());
  if (!target) return std::unexpected(ConfigError::file_from(target.error()));
  fs::path lock_path = *target;
  lock_path += ".lock";

  if (lock_path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(lock_path.parent_path(), ec);
    if (ec) return std::unexpected(ConfigError::directory(ec.message()));
  }
  auto lock = base::FileLock::acquire(lock_path);
  if (!lock) {
    const base::FileLockError& error = lock.error();
    if (error.kind == base::FileLockError::Kind::Open)
      return std::unexpected(ConfigError::file(error.code, error.code.message()));
    return std::unexpected(ConfigError::lock(error.code.message()));
  }
  return std::move(*lock);
}

ConfigResult<void> Config::mutate_secrets(const std::function<base::Result<bool>(SecretMap&)>& f) const {
  auto write_guard = lock_for_write();
  auto file_lock = NUVEX_TRY(lock_secrets_for_mutation());
  // Always from storage: the cache may predate another process's change.
  const bool keyring_was_usable = std::holds_alternative<KeyringStorage>(secret_storage_) &&
                                  std::getenv("NUVEX_DISABLE_KEYRING") == nullptr;
  auto secrets = NUVEX_TRY(load_secrets_from_storage());
  // A keyring that was unreachable for the read may answer the write; the map
  // read from the file must then not replace the keyring's whole map.
  const bool read_fell_back = keyring_was_usable && std::getenv("NUVEX_DISABLE_KEYRING") != nullptr;
  std::optional<SecretMap> before;
  if (recording_changes(*this)) before = secrets;
  auto changed = f(secrets);
  if (!changed) {
    if (const auto* error = changed.error().find<ConfigError>()) return std::unexpected(*error);
    return std::unexpected(ConfigError::deserialize(changed.error().full_message()));
  }
  if (!*changed) return {};
  if (read_fell_back) {
    auto stored = handle_keyring_fallback_error("keyring unavailable", secrets);
    if (stored.kind() != ConfigError::Kind::FallbackToFileStorage) return std::unexpected(std::move(stored));
    invalidate_secrets_cache();
  } else {
    NUVEX_TRY(write_all_secrets(secrets));
  }
  if (before) note_secrets_change(*this, *before, secrets);
  return {};
}

ConfigResult<void> Config::set_secret_values(std::vector<std::pair<std::string, Json>> pairs) const {
  if (pairs.empty()) return {};
  return mutate_secrets([&](SecretMap& secrets) -> base::Result<bool> {
    for (auto& [key, value] : pairs) secrets.insert_or_assign(key, std::move(value));
    return true;
  });
}

ConfigResult<void> Config::delete_secret(std::string_view key) const {
  return delete_secret_values({std::string(key)});
}

ConfigResult<void> Config::delete_secret_values(const std::vector<std::string>& keys) const {
  if (keys.empty()) return {};
  return mutate_secrets([&](SecretMap& secrets) -> base::Result<bool> {
    for (const auto& key : keys) secrets.erase(key);
    return true;
  });
}

ConfigResult<void> Config::set(std::string_view key, const Json& value, bool is_secret) const {
  if (is_secret) return set_secret(key, value);
  return set_param(key, value);
}

}  // namespace nuvex::config
