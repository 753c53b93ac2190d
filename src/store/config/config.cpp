#include "store/config/config.hpp"

#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/sentence.hpp"
#include "base/utf8.hpp"
#include "store/config/change_record.hpp"
#include "store/config/migrations.hpp"
#include "store/config/paths.hpp"
#include "store/config/user_notice.hpp"

namespace nuvex::config {
namespace {

namespace fs = std::filesystem;

bool is_section_key(std::string_view key) { return key == "extensions" || key == "providers"; }

std::optional<std::string> env_text(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Environment variable names are the keys in upper case.
bool all_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::int64_t> parse_decimal_integer(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (!all_digits(digits)) return std::nullopt;
  // from_chars takes a leading minus but not a plus.
  if (s.front() == '+') s.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Decimal floats only ("1.", ".5", "1e5", "-2.5E-3"); the infinity and NaN
// spellings never count as numbers here, so they need not be recognised.
bool is_decimal_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t mantissa_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mantissa_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!all_digits(s.substr(i))) return false;
    return true;
  }
  return i == s.size();
}

std::optional<double> parse_finite_float(std::string_view s) {
  if (!is_decimal_float(s)) return std::nullopt;
  // Locale-independent, and unlike from_chars it rounds underflow to zero or a
  // subnormal instead of refusing it.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
  const std::string text(s);
  const double value = ::strtod_l(text.c_str(), nullptr, c_locale);
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// Empty, comments, directives and document markers only: the YAML reader
// gives null for these as it does for an explicit null, but only the latter
// is a malformed settings file.
bool has_no_content(std::string_view text) {
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    line = base::trim_white_space(line);
    if (line.starts_with("---") || line.starts_with("...")) line = base::trim_white_space(line.substr(3));
    if (!line.empty() && line.front() != '#' && line.front() != '%') return false;
  }
  return true;
}

ConfigResult<Mapping> parse_mapping(std::string_view text) {
  auto parsed = base::yaml_to_json(text);
  if (!parsed) return std::unexpected(ConfigError::deserialize(parsed.error().message()));
  if (parsed->is_null() && has_no_content(text)) return Mapping::object();
  if (!parsed->is_object())
    return std::unexpected(ConfigError::deserialize(base::invalid_type(*parsed, "a YAML mapping").message()));
  return std::move(*parsed);
}

ConfigError io_error(int err) { return ConfigError::file_from_errno(err); }

ConfigError file_error(const base::Error& error) { return io_error(base::file_error_code(error).value()); }

// Reads a whole file as UTF-8 text. `missing` is set instead of failing when
// nothing exists at the path.
ConfigResult<std::string> read_text(const fs::path& path, bool* missing = nullptr) {
  auto text = base::read_file(path);
  if (!text) {
    if (missing != nullptr && base::file_error_code(text.error()) == std::errc::no_such_file_or_directory) {
      *missing = true;
      return std::string();
    }
    return std::unexpected(file_error(text.error()));
  }
  if (!base::is_valid_utf8(*text))
    return std::unexpected(ConfigError::file(std::make_error_code(std::errc::illegal_byte_sequence),
                                             "stream did not contain valid UTF-8"));
  return std::move(*text);
}

bool status_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The terminal hears of a settings file that reads as empty once, however
// often it is read; the log has the warning of every read.
void tell_unreadable(const fs::path& path, const ConfigError& error) {
  const bool parse = error.kind() == ConfigError::Kind::DeserializeError;
  tell_user_once("settings file " + path.native(),
                 fmt::format("Warning: config file {} {}: {} It is read as empty, and nuvex leaves it as it is, "
                             "refusing every change of it, until you fix it.",
                             base::quoted_path(path), parse ? "does not parse" : "cannot be read",
                             base::as_sentence(parse ? error.text() : error.display())));
}

ConfigResult<void> create_parent_dirs(const fs::path& file) {
  const fs::path parent = file.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(ConfigError::directory(ec.message()));
  return {};
}

// Held for one read-modify-write.
ConfigResult<base::FileLock> lock_file(const fs::path& path) {
  auto lock = base::FileLock::acquire(path);
  if (!lock) return std::unexpected(ConfigError::lock(lock.error().code.message()));
  return std::move(*lock);
}

// A save replaces the file in one step, so that a reader (another process
// included) never sees a half-written one.
ConfigResult<void> replace_file(const fs::path& target, std::string_view text) {
  base::remove_stale_temporary_files_beside(target);
  if (auto written = base::write_file_atomically(target, text, base::FileMode::UmaskDefault); !written)
    return std::unexpected(file_error(written.error()));
  return {};
}

}  // namespace

// ---- construction ----

Config::Config(std::vector<fs::path> config_paths, SecretStorage secret_storage)
    : config_paths_(std::move(config_paths)), secret_storage_(std::move(secret_storage)) {}

Config& Config::global() {
  // Never destroyed: other static objects may still read settings at exit.
  static Config* const instance = make_default().release();
  return *instance;
}

std::unique_ptr<Config> Config::make_default() {
  const fs::path config_dir = Paths::config_dir();
  std::vector<fs::path> paths{Paths::global_config_file()};
  if (const char* extra = std::getenv("NUVEX_ADDITIONAL_CONFIG_FILES")) {
    std::string_view rest = extra;
    for (;;) {
      const std::size_t colon = rest.find(':');
      paths.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  paths.push_back(config_dir / "config.yaml");

  SecretStorage storage = KeyringStorage{"nuvex"};
  const FileStorage file_storage{config_dir / "secrets.yaml"};
  if (auto env = env_text("NUVEX_DISABLE_KEYRING"); env && base::is_valid_utf8(*env)) {
    storage = file_storage;
  } else {
    const Config probe(paths, KeyringStorage{"nuvex"});
    if (auto v = probe.get_param<Json>("NUVEX_DISABLE_KEYRING");
        v && ((v->is_boolean() && v->get<bool>()) || *v == "1" || *v == "true"))
      storage = file_storage;
  }
  return std::make_unique<Config>(std::move(paths), std::move(storage));
}

// ---- settings files ----

void merge_config_values(Mapping& base, Mapping overlay) {
  for (auto& [key, value] : overlay.items()) {
    if (!is_section_key(key)) {
      base[key] = std::move(value);
      continue;
    }
    Json& section = base.contains(key) ? base[key] : (base[key] = Json::object());
    if (!section.is_object() || !value.is_object()) {
      section = std::move(value);
      continue;
    }
    for (auto& [name, entry] : value.items()) {
      auto existing = section.find(name);
      if (existing != section.end() && existing->is_object() && entry.is_object()) {
        for (auto& [field, field_value] : entry.items()) (*existing)[field] = std::move(field_value);
      } else {
        section[name] = std::move(entry);
      }
    }
  }
}

ConfigResult<Mapping> Config::load() const {
  auto shared = NUVEX_TRY(load_shared());
  return *shared;
}

namespace {
std::atomic<std::uint64_t> loads{0};
// This thread's pinned settings, if any.
const base::TaskLocal<Config::Pin::Pinned> kPinned{};
}  // namespace

Config::Pin::Pin(const Config& config, std::shared_ptr<const Mapping> values)
    : scope_(kPinned, Pinned{&config, std::move(values)}) {}

Config::Pin::~Pin() = default;

std::uint64_t Config::load_count() { return loads.load(std::memory_order_relaxed); }

ConfigResult<std::shared_ptr<const Mapping>> Config::load_shared() const {
  if (const auto* pinned = kPinned.get(); pinned && pinned->config == this && pinned->values) return pinned->values;
  loads.fetch_add(1, std::memory_order_relaxed);
  std::vector<FileStamp> stamps;
  stamps.reserve(config_paths_.size());
  for (const auto& path : config_paths_) {
    struct stat st {};
    FileStamp stamp;
    if (::stat(path.c_str(), &st) == 0) {
      stamp = FileStamp{true,
                        st.st_dev,
                        st.st_ino,
                        st.st_size,
                        std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                        std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec};
    }
    stamps.push_back(stamp);
  }
  {
    std::lock_guard lock(loaded_mutex_);
    if (loaded_ && loaded_reusable_ && stamps == loaded_stamps_) return loaded_;
  }
  // Times of changes this close to the read may share its tick with a change
  // still to come.
  constexpr std::int64_t kTimestampSlackNs = 100'000'000;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t read_at = std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
  const bool reusable = std::ranges::all_of(
      stamps, [&](const FileStamp& st) { return !st.present || read_at - st.changed_ns > kTimestampSlackNs; });
  Mapping merged = Mapping::object();
  for (std::size_t i = 0; i < config_paths_.size(); ++i) {
    const auto& path = config_paths_[i];
    if (!stamps[i].present) continue;
    auto text = read_text(path);
    auto values = text ? parse_mapping(*text) : std::unexpected(std::move(text).error());
    if (!values) {
      base::log::warn(fmt::format("Failed to load config {}: {} Skipping.", base::quoted_path(path),
                                  base::as_sentence(values.error().display())));
      tell_unreadable(path, values.error());
      continue;
    }
    base::log::debug("Loading config from: " + base::quoted_path(path));
    // A provider or model the user wrote into their own file under the old
    // names counts from the first read, as the next save will keep it.
    if (i + 1 == config_paths_.size()) cleanup_legacy_provider_keys(*values);
    merge_config_values(merged, std::move(*values));
  }
  migrate_platform_extensions(merged);
  auto loaded = std::make_shared<const Mapping>(std::move(merged));
  std::lock_guard lock(loaded_mutex_);
  loaded_stamps_ = std::move(stamps);
  loaded_ = loaded;
  loaded_reusable_ = reusable;
  return loaded;
}

ConfigResult<Mapping> Config::read_for_change(bool& migrated) const {
  const fs::path& user_file = config_paths_.back();
  migrated = false;
  if (!status_readable(user_file)) return Mapping::object();
  const std::string text = NUVEX_TRY(read_text(user_file));
  auto parsed = parse_mapping(text);
  // The text that did not read still holds every setting but the typo: the
  // change waits until the user mends it, whoever asked for it.
  if (!parsed)
    return std::unexpected(ConfigError::deserialize(
        fmt::format("config file {} does not parse, and nuvex leaves it as it is until it is fixed: {}",
                    base::quoted_path(user_file), parsed.error().text())));
  Mapping values = std::move(*parsed);
  migrated = run_write_migrations(values);
  return values;
}

ConfigResult<Mapping> Config::load_write_config() const {
  bool migrated = false;
  Mapping values = NUVEX_TRY(read_for_change(migrated));
  if (migrated) {
    if (auto saved = save_values(values); !saved)
      base::log::warn("Failed to save migrated config: " + saved.error().display());
  }
  return values;
}

namespace {

// The file a save replaces: the user file, or the file a symbolic link there
// names. Only one level is followed, so a chain or a cycle is refused.
ConfigResult<fs::path> save_target(const fs::path& user_file) {
  struct stat st {};
  if (::lstat(user_file.c_str(), &st) != 0) {
    if (errno == ENOENT) return user_file;
    return std::unexpected(io_error(errno));
  }
  if (!S_ISLNK(st.st_mode)) return user_file;
  std::error_code ec;
  const fs::path link_text = fs::read_symlink(user_file, ec);
  if (ec) return std::unexpected(ConfigError::file(ec, ec.message()));
  fs::path target = link_text;
  if (link_text.is_relative()) {
    const fs::path parent = user_file.parent_path();
    target = (parent.empty() ? fs::path(".") : parent) / link_text;
  }
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return target;
    return std::unexpected(io_error(errno));
  }
  if (S_ISLNK(st.st_mode))
    return std::unexpected(ConfigError::file(
        std::make_error_code(std::errc::invalid_argument),
        "Too many symlink levels (or a cycle) while resolving config path: " + base::quoted_path(user_file)));
  return target;
}

}  // namespace

ConfigResult<void> Config::save_values(const Mapping& values) const {
  const fs::path target = NUVEX_TRY(save_target(config_paths_.back()));
  const std::string text = base::json_to_yaml(values);
  NUVEX_TRY(create_parent_dirs(target));
  return replace_file(target, text);
}

ConfigResult<void> Config::update_settings(const std::function<ConfigResult<bool>(Mapping&)>& change) const {
  const auto guard = lock_for_write();
  // The lock file sits beside the real file so that every path reaching it
  // (directly or through a link) shares one lock.
  const fs::path target = NUVEX_TRY(save_target(config_paths_.back()));
  NUVEX_TRY(create_parent_dirs(target));
  const base::FileLock file_lock = NUVEX_TRY(lock_file(fs::path(target.native() + ".lock")));
  bool migrated = false;  // saved with the change, if there is one
  Mapping values = NUVEX_TRY(read_for_change(migrated));
  std::optional<Mapping> before;
  if (recording_changes(*this)) before = values;
  // The migrations go into the file with the change: one refused, or one
  // that changes nothing, leaves the file as it was.
  if (!NUVEX_TRY(change(values))) return {};
  NUVEX_TRY(save_values(values));
  if (before) note_settings_change(*this, *before, values);
  return {};
}

ConfigResult<Mapping> read_settings_text(std::string_view text) {
  Mapping values = NUVEX_TRY(parse_mapping(text));
  run_write_migrations(values);
  return values;
}

ConfigError unreadable_setting(const Config& config, std::string_view key, std::string_view why) {
  return ConfigError::deserialize(
      fmt::format("the {} setting of config file {} does not read ({}), and nuvex leaves it as it is until it is fixed",
                  key, base::quoted_path(config.config_paths().back()), why));
}

std::optional<ConfigError> unreadable_section(const Config& config, const Mapping& values, std::string_view key,
                                              std::string_view entries) {
  const auto section = values.find(key);
  if (section == values.end() || section->is_object() || section->is_null()) return std::nullopt;
  return unreadable_setting(config, key, base::invalid_type(*section, fmt::format("a mapping of {}", entries)).message());
}

std::optional<ConfigError> settings_file_problem(const fs::path& path) {
  bool missing = false;
  auto text = read_text(path, &missing);
  if (!text) return std::move(text).error();
  if (missing) return std::nullopt;
  if (auto values = parse_mapping(*text); !values) return std::move(values).error();
  return std::nullopt;
}

std::string Config::path() const { return base::to_valid_utf8(config_paths_.back().native()); }

bool Config::exists() const { return std::ranges::any_of(config_paths_, status_readable); }

ConfigResult<void> Config::clear() const {
  if (::unlink(config_paths_.back().c_str()) != 0) return std::unexpected(io_error(errno));
  return {};
}

// ---- typed settings ----

Json Config::parse_env_value(std::string_view text) {
  if (auto json = base::parse_json(text)) return std::move(*json);
  const std::string_view trimmed = base::trim_white_space(text);
  const std::string lower = base::ascii_lower(trimmed);
  if (lower == "true") return true;
  if (lower == "false") return false;
  if (auto i = parse_decimal_integer(trimmed)) return *i;
  if (auto f = parse_finite_float(trimmed)) return *f;
  return std::string(text);
}

ConfigResult<void> Config::read_param(std::string_view key, bool text_target,
                                      const std::function<base::Result<void>(Json&)>& convert) const {
  if (auto env = env_text(base::to_upper(key)); env && base::is_valid_utf8(*env)) {
    // Text settings take the variable as written: a value such as 12345 or
    // true is still that text, not a number or a boolean.
    Json value = text_target ? Json(std::move(*env)) : parse_env_value(*env);
    if (auto r = convert(value); !r) return std::unexpected(ConfigError::deserialize(r.error().message()));
    return {};
  }

  const auto values = NUVEX_TRY(load_shared());
  auto found = values->find(key);
  if (found == values->end()) return std::unexpected(ConfigError::not_found(std::string(key)));
  Json value = *found;
  auto direct = convert(value);
  if (direct) return {};
  // A quoted value in a file reads the way an environment value does.
  if (found->is_string()) {
    Json reparsed = parse_env_value(found->get_ref<const std::string&>());
    if (convert(reparsed)) return {};
  }
  return std::unexpected(ConfigError::deserialize(direct.error().message()));
}

ConfigResult<void> Config::set_param_values(std::vector<std::pair<std::string, Json>> pairs) const {
  if (pairs.empty()) return {};
  return update_settings([&](Mapping& values) -> ConfigResult<bool> {
    for (auto& [key, value] : pairs) values[key] = std::move(value);
    return true;
  });
}

ConfigResult<void> Config::delete_param(std::string_view key) const {
  return update_settings([&](Mapping& values) -> ConfigResult<bool> {
    values.erase(std::string(key));
    return true;
  });
}

ConfigResult<std::vector<Json>> Config::read_param_source_values(std::string_view key) const {
  std::vector<Json> out;
  const std::string variable = base::to_upper(key);
  if (auto env = env_text(variable)) {
    if (!base::is_valid_utf8(*env))
      return std::unexpected(ConfigError::deserialize("environment variable " + variable + " is not valid UTF-8"));
    Json value = parse_env_value(*env);
    if (!value.is_array())
      return std::unexpected(ConfigError::deserialize(base::invalid_type(value, "a sequence").message()));
    out.push_back(std::move(value));
  }
  for (const auto& path : config_paths_) {
    bool missing = false;
    const std::string text = NUVEX_TRY(read_text(path, &missing));
    if (missing) continue;
    Mapping values = NUVEX_TRY(parse_mapping(text));
    migrate_platform_extensions(values);
    if (auto found = values.find(key); found != values.end()) out.push_back(std::move(*found));
  }
  return out;
}

}  // namespace nuvex::config
