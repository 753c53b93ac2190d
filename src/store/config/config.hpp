#pragma once

// The process-wide settings store: layered YAML settings files with
// environment overrides, and the secret map in the keyring or a secrets file.
// Settings are read from the files whenever one of them changed (each read
// looks at the files' identity, size and times; a change by any process
// shows at the next read), else the merged mapping of the last read serves
// again, unless a file had changed just before that read. The secret map is kept
// after its first read (a keyring access can be slow or prompt the user)
// until this store writes it or `invalidate_secrets_cache` is called, so a
// change another process makes to the secrets shows only after that; a
// change of the secrets always starts from storage, never from the copy.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/file.hpp"
#include "base/record.hpp"
#include "base/task_local.hpp"
#include "store/config/config_error.hpp"
#include "store/config/named_settings.hpp"

namespace nuvex::config {

using base::Json;
// Merged settings: an insertion-ordered mapping (a JSON object tree; YAML
// files go through the YAML bridge).
using Mapping = Json;
using SecretMap = std::map<std::string, Json>;

struct KeyringStorage {
  std::string service;  // always "nuvex"
  bool operator==(const KeyringStorage&) const = default;
};
struct FileStorage {
  std::filesystem::path path;  // "secrets.yaml" in the config directory
  bool operator==(const FileStorage&) const = default;
};
using SecretStorage = std::variant<KeyringStorage, FileStorage>;

// Why the settings file at `path` cannot be read as a mapping: it cannot be
// read, is not UTF-8 or does not parse. Nothing when it reads, or is missing.
std::optional<ConfigError> settings_file_problem(const std::filesystem::path& path);

// The mapping a settings file's text holds, migrated as a change of the user
// file reads and migrates it; an error when it is no YAML mapping.
ConfigResult<Mapping> read_settings_text(std::string_view text);

// Layers `overlay` over `base`: the "extensions" and "providers" sections
// merge entry by entry and field by field, every other key is replaced whole.
void merge_config_values(Mapping& base, Mapping overlay);

class Config {
 public:
  // The one process-wide store, built by `make_default` on first use.
  static Config& global();
  // Settings files: the system-wide one (Paths::global_config_file),
  // NUVEX_ADDITIONAL_CONFIG_FILES, then "config.yaml" in the config
  // directory; secret storage chosen from NUVEX_DISABLE_KEYRING.
  static std::unique_ptr<Config> make_default();
  Config(std::vector<std::filesystem::path> config_paths, SecretStorage secret_storage);

  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  const std::vector<std::filesystem::path>& config_paths() const { return config_paths_; }
  const SecretStorage& secret_storage() const { return secret_storage_; }

  // ---- settings files ----
  ConfigResult<Mapping> load() const;
  // The same merged mapping, shared rather than copied.
  ConfigResult<std::shared_ptr<const Mapping>> load_shared() const;
  // How many times, in this process and over every store, the settings files
  // were looked at for a read (each `load_shared`, whether or not the files
  // had changed, but not one a pin answers). A measure of how often work
  // asks again for what it read.
  static std::uint64_t load_count();

  // While a pin lives, this thread's reads of `config`'s settings files are
  // answered from `values` (one `load_shared` of them) without looking at the
  // files again; the environment still comes first. For work that reads many
  // settings and should see one state of them throughout, such as a turn.
  // Pins nest and end in reverse order; work handed to another thread
  // carries none unless it pins the same values there.
  class [[nodiscard]] Pin {
   public:
    Pin(const Config& config, std::shared_ptr<const Mapping> values);
    ~Pin();
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;

    struct Pinned {
      const Config* config;
      std::shared_ptr<const Mapping> values;
    };

   private:
    base::TaskLocal<Pinned>::Scope scope_;
  };
  // The user file's own mapping, migrated; the caller holds the write lock.
  // A user file that does not parse refuses the change with its path and
  // where it broke, and is left byte for byte: that text is the user's to
  // mend, and replacing it would drop every setting in it.
  ConfigResult<Mapping> load_write_config() const;
  // Replaces the user file; the caller holds the write lock.
  ConfigResult<void> save_values(const Mapping& values) const;
  std::string path() const;
  bool exists() const;
  ConfigResult<void> clear() const;
  // Held across every read-modify-write of the user file or the secret map.
  [[nodiscard]] std::unique_lock<std::mutex> lock_for_write() const { return std::unique_lock(write_lock_); }

  // ---- typed settings ----
  static Json parse_env_value(std::string_view text);

  template <class T>
  ConfigResult<T> get_param(std::string_view key) const {
    constexpr bool text_target = std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>;
    std::optional<T> out;
    auto r = read_param(key, text_target, [&](Json& v) -> base::Result<void> {
      out = NUVEX_TRY(base::read_json_value<T>(v));
      return {};
    });
    if (!r) return std::unexpected(std::move(r).error());
    return std::move(*out);
  }

  template <class T>
  ConfigResult<void> set_param(std::string_view key, const T& value) const {
    return set_param_values({{std::string(key), base::to_json_value(value)}});
  }
  ConfigResult<void> set_param_values(std::vector<std::pair<std::string, Json>> pairs) const;
  // `Config::delete` of the settings.
  ConfigResult<void> delete_param(std::string_view key) const;

  template <class T>
  ConfigResult<std::vector<T>> get_param_source_values(std::string_view key) const {
    auto values = NUVEX_TRY(read_param_source_values(key));
    std::vector<T> out;
    for (auto& v : values) {
      auto r = base::read_json_value<T>(v);
      if (!r) return std::unexpected(ConfigError::deserialize(r.error().message()));
      out.push_back(std::move(*r));
    }
    return out;
  }

  // ---- secrets (implemented in secrets.cpp) ----
  template <class T>
  ConfigResult<T> get_secret(std::string_view key) const {
    constexpr bool text_target = std::is_same_v<T, std::string>;
    auto v = NUVEX_TRY(read_secret_value(key, text_target));
    auto r = base::read_json_value<T>(v);
    if (!r) return std::unexpected(ConfigError::deserialize(r.error().message()));
    return std::move(*r);
  }
  ConfigResult<std::map<std::string, std::string>> get_secrets(std::string_view required_key,
                                                               const std::vector<std::string>& optional_keys) const;
  ConfigResult<SecretMap> all_secrets() const;
  template <class T>
  ConfigResult<void> set_secret(std::string_view key, const T& value) const {
    return set_secret_values({{std::string(key), base::to_json_value(value)}});
  }
  ConfigResult<void> delete_secret(std::string_view key) const;
  ConfigResult<void> set_secret_values(std::vector<std::pair<std::string, Json>> pairs) const;
  ConfigResult<void> delete_secret_values(const std::vector<std::string>& keys) const;
  // f changes the whole map and says whether it changed.
  ConfigResult<void> mutate_secrets(const std::function<base::Result<bool>(SecretMap&)>& f) const;
  ConfigResult<void> set(std::string_view key, const Json& value, bool is_secret) const;
  void invalidate_secrets_cache() const;

  // ---- secrets ----
  // Read-modify-write of one stored secret, read as V and worked on as T
  // (built from the V, or T's default when the key is absent). f returns its
  // result and whether it changed the value; only a change is written.
  template <class V, class T = V, class F>
  auto update_secret(std::string_view key, F&& f) const
      -> ConfigResult<typename std::invoke_result_t<F&, T&>::first_type> {
    std::optional<typename std::invoke_result_t<F&, T&>::first_type> result;
    NUVEX_TRY(mutate_secrets([&](SecretMap& secrets) -> base::Result<bool> {
      T working{};
      if (auto it = secrets.find(std::string(key)); it != secrets.end()) {
        auto stored = base::read_json_value<V>(it->second);
        if (!stored) return std::unexpected(ConfigError::deserialize(stored.error().message()).into_error());
        working = T(std::move(*stored));
      }
      auto [r, changed] = f(working);
      result.emplace(std::move(r));
      if (changed) secrets[std::string(key)] = base::to_json_value(working);
      return changed;
    }));
    return std::move(*result);
  }

  // The steps of the operations above.
  ConfigResult<SecretMap> load_secrets_from_storage() const;
  static ConfigResult<SecretMap> read_secrets_from_file(const std::filesystem::path& path);
  // "secrets.yaml" in the config directory, whatever the storage.
  static ConfigResult<SecretMap> fallback_to_file_storage();
  ConfigResult<void> write_all_secrets(const SecretMap& secrets) const;
  // The exclusive lock on "<secrets file>.lock" beside the file a symbolic
  // link points to, held for one change of the secret map.
  ConfigResult<base::FileLock> lock_secrets_for_mutation() const;
  static bool is_keyring_availability_error(std::string_view error_text);
  // Turns a keyring failure (its display text) into the error to report, or
  // into FallbackToFileStorage after switching this process to file storage.
  // The write flavour also stores `written` in the fallback file first.
  static ConfigError handle_keyring_fallback_error(std::string_view error_text);
  static ConfigError handle_keyring_fallback_error(std::string_view error_text, const SecretMap& written);

  // ---- named settings (implemented in named_settings.cpp) ----
  ConfigResult<conversation::NuvexMode> get_nuvex_mode() const;
  // The mode to work in: auto when the setting is absent, approve when it is
  // there but unreadable or no mode, since it may have meant an approval mode.
  // That last case is said once on standard error (`warn_unusable_nuvex_mode`).
  conversation::NuvexMode effective_nuvex_mode() const;
  // Says once per process, on standard error, that NUVEX_MODE holds no mode:
  // its value, the four names it may take, and that approve is used.
  void warn_unusable_nuvex_mode() const;
  // Reports every problem the ordinary read tolerates: unreadable or
  // malformed settings files, a broken directory chain, a non-Unicode variable.
  ConfigResult<conversation::NuvexMode> get_nuvex_mode_strict() const;
  ConfigResult<std::string> get_nuvex_provider() const;
  ConfigResult<std::string> get_nuvex_model() const;
  ConfigResult<std::optional<std::string>> get_nuvex_docs_root() const;
  ConfigResult<std::optional<std::size_t>> get_nuvex_context_limit() const;
  // NUVEX_THINKING_EFFORT, else the legacy thinking keys; never fails.
  std::optional<provider_types::ThinkingEffort> get_nuvex_thinking_effort() const;
  ConfigResult<std::optional<std::string>> get_nuvex_prompt_editor() const;
  ConfigResult<std::optional<bool>> get_nuvex_prompt_editor_always() const;
  ConfigResult<std::size_t> get_nuvex_max_active_agents() const;
  ConfigResult<bool> get_nuvex_disable_session_naming() const;
  ConfigResult<std::string> get_codex_skip_git_check() const;
  ConfigResult<CursorAgentCommand> get_cursor_agent_command() const;
  ConfigResult<std::string> get_codex_command() const;
  ConfigResult<ClaudeCodeCommand> get_claude_code_command() const;
  ConfigResult<std::string> get_gemini_cli_command() const;
  ConfigResult<std::string> get_chatgpt_codex_reasoning_effort() const;
  // Sets the model of the active provider; nothing happens without one.
  ConfigResult<void> set_nuvex_model(std::string_view model) const;
  // Makes the provider active with the model last chosen for it.
  ConfigResult<void> set_nuvex_provider(std::string_view provider) const;
  ConfigResult<void> set_nuvex_thinking_effort(provider_types::ThinkingEffort effort) const;

  // ---- providers section (implemented in providers_section.cpp) ----
  // Every merged setting, with the active provider and model under
  // NUVEX_PROVIDER and NUVEX_MODEL.
  ConfigResult<Mapping> all_values() const;

  // ---- changes of the user file ----
  // One read-modify-write of the user file: takes the write lock, then an
  // exclusive advisory lock on "<user file>.lock" (beside the file a symbolic
  // link points to), loads the user file's own mapping, migrated, lets
  // `change` edit it and saves it (migrations included) only when `change`
  // returns true, so a refused change leaves the file byte for byte. The
  // file lock keeps writers in
  // other processes from losing each other's changes, so every change of the
  // settings goes through here. Must not be called while holding
  // `lock_for_write()`.
  ConfigResult<void> update_settings(const std::function<ConfigResult<bool>(Mapping&)>& change) const;

 private:
  // Reads one setting: environment first, then the merged files. `convert`
  // turns the found value into the target type.
  ConfigResult<void> read_param(std::string_view key, bool text_target,
                                const std::function<base::Result<void>(Json&)>& convert) const;
  ConfigResult<std::vector<Json>> read_param_source_values(std::string_view key) const;
  // The user file's own mapping for a change, with `migrated` set when the
  // write migrations changed it; nothing is saved.
  ConfigResult<Mapping> read_for_change(bool& migrated) const;
  ConfigResult<Json> read_secret_value(std::string_view key, bool text_target) const;

  std::vector<std::filesystem::path> config_paths_;
  SecretStorage secret_storage_;
  mutable std::mutex write_lock_;
  mutable std::mutex secrets_cache_mutex_;
  mutable std::optional<SecretMap> secrets_cache_;

  // What the settings files looked like when `loaded_` was read from them.
  struct FileStamp {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };
  mutable std::mutex loaded_mutex_;
  mutable std::vector<FileStamp> loaded_stamps_;
  mutable std::shared_ptr<const Mapping> loaded_;
  // File times are coarse (a clock tick): a file changed shortly before the
  // read could change again within the same tick unseen, so such a read is
  // never reused.
  mutable bool loaded_reusable_ = false;
};

// The refusal of a change over a setting of `config`'s user file whose value
// does not read as what nuvex keeps under `key` (`why` says how): the value
// still holds what the user wrote there, so it stays until they mend it.
ConfigError unreadable_setting(const Config& config, std::string_view key, std::string_view why);
// That refusal for the section `key` of the user file's `values` (`entries`
// names what it maps to) when it is there as anything but a mapping; none
// when it is a mapping, absent or left without a value.
std::optional<ConfigError> unreadable_section(const Config& config, const Mapping& values, std::string_view key,
                                              std::string_view entries);

}  // namespace nuvex::config
