#include "core/session/diagnostics_report.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/yaml.hpp"
#include "core/diagnostics/log_files.hpp"
#include "core/diagnostics/redact.hpp"
#include "core/prompt_template/prompt_template.hpp"
#include "core/session/session_manager.hpp"
#include "core/subprocess/secret_env.hpp"
#include "store/config/config.hpp"
#include "store/config/paths.hpp"

namespace nuvex::session {

namespace fs = std::filesystem;
using base::Json;

namespace {

constexpr std::size_t kConfigCap = 262144;
constexpr std::size_t kLlmLogCap = 2097152;
constexpr std::size_t kCliLogLines = 400;
constexpr std::size_t kMaxLlmLogs = 10;
constexpr std::string_view kLlmPrefix = "llm_request.";
constexpr std::string_view kLlmSuffix = ".jsonl";

std::string display(const fs::path& path) { return base::to_valid_utf8(path.native()); }

Json nullable(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// --- Secrets ----------------------------------------------------------------
// The report is meant to be passed around, so nothing in it may carry the
// credentials the settings and the request logs hold.

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
char lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// A key names a secret when one of its words ("api_key", "apiKey",
// "X-Auth-Token") ends in key, token, secret or password; "max_tokens" and
// "keyring" do not.
bool names_secret(std::string_view key) {
  std::string word;
  auto secret_word = [&word] {
    return word.ends_with("key") || word.ends_with("token") || word.ends_with("secret") || word.ends_with("password");
  };
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    const bool new_word = !is_alnum(c) || (is_upper(c) && i > 0 && is_alnum(key[i - 1]) && !is_upper(key[i - 1]));
    if (new_word) {
      if (secret_word()) return true;
      word.clear();
    }
    if (is_alnum(c)) word += lower(c);
  }
  return secret_word();
}

bool holds_secrets(std::string_view key) {
  std::string k;
  for (char c : key) k += lower(c);
  return k == "envs" || k == "headers";
}

// Both return whether anything was replaced; the values they replace are
// added to `taken` when it is given.
bool redact_all_scalars(Json& value, std::vector<std::string>* taken) {
  bool changed = false;
  if (value.is_structured()) {
    for (auto& item : value) changed = redact_all_scalars(item, taken) || changed;
  } else if (!value.is_null() && value != diagnostics::kRedacted) {
    if (taken) taken->push_back(value.is_string() ? value.get<std::string>() : base::to_compact(value));
    value = diagnostics::kRedacted;
    changed = true;
  }
  return changed;
}

bool redact_tree(Json& value, std::vector<std::string>* taken = nullptr) {
  bool changed = false;
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      changed =
          (holds_secrets(key) || names_secret(key) ? redact_all_scalars(member, taken) : redact_tree(member, taken)) ||
          changed;
    }
  } else if (value.is_array()) {
    for (auto& item : value) changed = redact_tree(item, taken) || changed;
  }
  return changed;
}

// "key: value" lines of YAML that does not parse: a secret key's value, and
// every value in the block below "envs:" or "headers:".
std::string redact_yaml_lines(std::string_view text) {
  std::string out;
  // Of the key that opened a secret block, npos outside one: GCC 12 warns of
  // an optional here as read uninitialised.
  constexpr std::size_t kNoBlock = std::string_view::npos;
  std::size_t block_indent = kNoBlock;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::size_t indent = line.find_first_not_of(' ');
    const bool blank = indent == std::string_view::npos || line[indent] == '#';
    if (!blank && block_indent != kNoBlock && indent <= block_indent) block_indent = kNoBlock;
    std::string_view body = blank ? std::string_view() : line.substr(indent);
    if (body.starts_with("- ")) body.remove_prefix(2);
    const std::size_t colon = body.find(':');
    std::string redacted(line);
    if (!blank && colon != std::string_view::npos) {
      std::string_view key = body.substr(0, colon);
      if (key.size() >= 2 && (key.front() == '"' || key.front() == '\'') && key.back() == key.front()) {
        key = key.substr(1, key.size() - 2);
      }
      const std::string_view value = base::trim_white_space(body.substr(colon + 1));
      const std::size_t value_at = line.size() - body.size() + colon + 1;
      if (block_indent != kNoBlock || names_secret(key)) {
        if (!value.empty())
          redacted = std::string(line.substr(0, value_at)) + " " + std::string(diagnostics::kRedacted);
        if ((value.empty() || value == "|" || value == ">") && block_indent == kNoBlock) block_indent = indent;
      } else if (holds_secrets(key)) {
        if (!value.empty())
          redacted = std::string(line.substr(0, value_at)) + " " + std::string(diagnostics::kRedacted);
        block_indent = indent;
      }
    } else if (!blank && block_indent != kNoBlock) {
      redacted = std::string(line.substr(0, indent)) + std::string(diagnostics::kRedacted);
    }
    out += redacted;
    if (end != std::string_view::npos) out += '\n';
  }
  return out;
}

// The secret keys first, on the text as the user wrote it (a value already
// replaced would read as a YAML list), then the patterns and known values.
std::string redact_config_yaml(std::string_view text, const diagnostics::SecretRedactor& redactor) {
  if (auto tree = base::yaml_to_json(text); tree && tree->is_object()) {
    return redactor.redact(redact_tree(*tree) ? base::json_to_yaml(*tree) : std::string(text));
  }
  return redactor.redact(redact_yaml_lines(text));
}

// Each line that is a JSON value is redacted as a tree (and written anew only
// when something was replaced), so the line stays the JSON it was; the rest
// as text. Request logs also lose every member that a secret key names.
std::string redact_log(std::string_view text, const diagnostics::SecretRedactor& redactor, bool by_key_names) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (auto tree = base::parse_json(line); tree && tree->is_structured()) {
      const bool by_key = by_key_names && redact_tree(*tree);
      out += redactor.redact_json(*tree) || by_key ? base::to_compact(*tree) : std::string(line);
    } else {
      out += redactor.redact(line);
    }
    if (end != std::string_view::npos) out += '\n';
  }
  return out;
}

void collect_values(const Json& value, std::vector<std::string>& out) {
  if (value.is_structured()) {
    for (const auto& item : value) collect_values(item, out);
  } else if (value.is_string()) {
    out.push_back(value.get<std::string>());
  } else if (value.is_number()) {
    out.push_back(base::to_compact(value));
  }
}

// The value of every secret this program knows of: the secret settings in
// the environment and in the settings files, whatever the settings files
// keep under a key that names a secret, and the whole secret store.
std::vector<std::string> known_secret_values() {
  std::vector<std::string> values;
  const auto names = subprocess::secret_environment_names();
  for (const auto& name : names) {
    if (const char* env = std::getenv(name.c_str())) values.emplace_back(env);
  }
  const auto& config = config::Config::global();
  if (auto mapping = config.load(); mapping && mapping->is_object()) {
    for (const auto& [key, value] : mapping->items()) {
      if (std::ranges::binary_search(names, key)) collect_values(value, values);
    }
    redact_tree(*mapping, &values);
  }
  if (auto secrets = config.all_secrets()) {
    for (const auto& [key, value] : *secrets) collect_values(value, values);
  }
  return values;
}

// --- Request logs ------------------------------------------------------------

struct LogFile {
  fs::path path;
  std::optional<fs::file_time_type> modified;
  std::string name;
};

// Newest first; a time that cannot be read counts as the oldest; ties by name.
bool newer(const LogFile& a, const LogFile& b) {
  if (a.modified != b.modified) {
    if (!a.modified) return false;
    if (!b.modified) return true;
    return *a.modified > *b.modified;
  }
  return a.name < b.name;
}

// --- Report parts --------------------------------------------------------------

DiagnosticsConfig collect_config(const diagnostics::SecretRedactor& redactor) {
  DiagnosticsConfig config;
  const fs::path path = diagnostics::config_path();
  config.config_path = redactor.redact(display(path));
  if (auto text = diagnostics::read_text(path)) {
    config.config_yaml = diagnostics::cap_text(redact_config_yaml(*text, redactor), kConfigCap);
    config.truncated = was_truncated(*config.config_yaml);
  }
  return config;
}

DiagnosticsLogs collect_logs(const diagnostics::SecretRedactor& redactor) {
  DiagnosticsLogs logs;
  for (const auto& path : diagnostics::recent_cli_log_paths()) {
    if (auto text = diagnostics::read_tail(path, kCliLogLines)) {
      logs.cli.push_back({redactor.redact(display(path)), redact_log(*text, redactor, false), true});
    }
  }
  for (const auto& path : recent_llm_log_paths()) {
    auto text = diagnostics::read_text(path);
    if (!text) continue;
    std::string content = diagnostics::cap_text(redact_log(*text, redactor, true), kLlmLogCap);
    const bool truncated = was_truncated(content);
    logs.llm.push_back({redactor.redact(display(path)), std::move(content), truncated});
  }
  return logs;
}

std::vector<DiagnosticsPrompt> collect_prompts(const diagnostics::SecretRedactor& redactor) {
  std::vector<DiagnosticsPrompt> prompts;
  for (const auto& registered : prompt_template::registered_templates()) {
    auto found = prompt_template::get_template(registered.name);
    if (!found) continue;
    prompts.push_back({found->name, redactor.redact(found->user_content.value_or(found->default_content))});
  }
  return prompts;
}

void collect_schedule(DiagnosticsReport& report, const fs::path& data_dir) {
  const fs::path path = data_dir / "schedule.json";
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  auto text = base::read_file(path);
  if (!text) return;
  auto parsed = base::parse_json(*text);
  if (!parsed) {
    report.errors.push_back({display(path), parsed.error().message()});
    return;
  }
  report.schedule = std::move(*parsed);
}

base::Result<void> collect_scheduled_recipes(DiagnosticsReport& report, const fs::path& data_dir) {
  const fs::path dir = data_dir / "scheduled_recipes";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return {};
  fs::directory_iterator it(dir, ec);
  if (ec) return base::fail(fmt::format("Failed to read {}: {}", display(dir), ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code kind_ec;
    const bool regular = it->is_regular_file(kind_ec);
    if (kind_ec) return base::fail(fmt::format("Failed to read {}: {}", display(it->path()), kind_ec.message()));
    if (!regular) continue;
    auto text = base::read_file(it->path());
    if (!text) {
      report.errors.push_back({display(it->path()), text.error().message()});
    } else if (!base::is_valid_utf8(*text)) {
      report.errors.push_back({display(it->path()), "stream did not contain valid UTF-8"});
    } else {
      report.scheduled_recipes.push_back({display(it->path()), std::move(*text)});
    }
  }
  if (ec) return base::fail(fmt::format("Failed to read {}: {}", display(dir), ec.message()));
  return {};
}

Json to_json(const diagnostics::SystemInfo& system) {
  Json out = Json::object();
  out["app_version"] = system.app_version;
  out["os"] = system.os;
  out["os_version"] = system.os_version;
  out["architecture"] = system.architecture;
  out["provider"] = nullable(system.provider);
  out["model"] = nullable(system.model);
  out["enabled_extensions"] = system.enabled_extensions;
  return out;
}

Json to_json(const DiagnosticsTextFile& file) {
  return Json{{"path", file.path}, {"content", file.content}, {"truncated", file.truncated}};
}

Json files_to_json(const std::vector<DiagnosticsTextFile>& files) {
  Json out = Json::array();
  for (const auto& file : files) out.push_back(to_json(file));
  return out;
}

}  // namespace

std::string_view to_string(DiagnosticsLevel level) { return level == DiagnosticsLevel::Full ? "full" : "summary"; }

std::optional<DiagnosticsLevel> parse_diagnostics_level(std::string_view text) {
  if (text == "summary") return DiagnosticsLevel::Summary;
  if (text == "full") return DiagnosticsLevel::Full;
  return std::nullopt;
}

Json to_json(const DiagnosticsReport& report) {
  Json out = Json::object();
  out["schemaVersion"] = report.schema_version;
  out["generatedAt"] = report.generated_at;
  out["level"] = to_string(report.level);
  out["system"] = to_json(report.system);
  if (report.config) {
    out["config"] = Json{{"configPath", report.config->config_path},
                         {"configYaml", nullable(report.config->config_yaml)},
                         {"truncated", report.config->truncated}};
  } else {
    out["config"] = nullptr;
  }
  out["extensions"] = Json{{"enabled", report.enabled_extensions}};
  out["session"] = report.session ? *report.session : Json(nullptr);
  out["logs"] = Json{{"cli", files_to_json(report.logs.cli)}, {"llm", files_to_json(report.logs.llm)}};
  Json prompts = Json::array();
  for (const auto& prompt : report.prompts) prompts.push_back(Json{{"name", prompt.name}, {"content", prompt.content}});
  out["prompts"] = std::move(prompts);
  out["schedule"] = report.schedule ? *report.schedule : Json(nullptr);
  Json recipes = Json::array();
  for (const auto& recipe : report.scheduled_recipes) {
    recipes.push_back(Json{{"path", recipe.path}, {"content", recipe.content}});
  }
  out["scheduledRecipes"] = std::move(recipes);
  Json errors = Json::array();
  for (const auto& error : report.errors)
    errors.push_back(Json{{"path", nullable(error.path)}, {"message", error.message}});
  out["errors"] = std::move(errors);
  return out;
}

base::Result<DiagnosticsReport> generate_diagnostics(const SessionManager& sessions, std::string_view session_id,
                                                     DiagnosticsLevel level, const base::CancellationToken& token) {
  DiagnosticsReport report;
  const fs::path data_dir = config::Paths::data_dir();
  report.system = diagnostics::SystemInfo::collect();
  if (level == DiagnosticsLevel::Full) {
    const std::string exported = NUVEX_TRY(sessions.export_session(session_id, token));
    report.session = NUVEX_TRY(base::parse_json(exported));
    // Whatever a section quotes (a message, a log line, a recipe, an error)
    // may hold a credential, so every text of the report is looked through.
    const diagnostics::SecretRedactor redactor(known_secret_values());
    redactor.redact_json(*report.session);
    report.config = collect_config(redactor);
    report.logs = collect_logs(redactor);
    report.prompts = collect_prompts(redactor);
    collect_schedule(report, data_dir);
    NUVEX_TRY(collect_scheduled_recipes(report, data_dir));
    if (report.schedule) redactor.redact_json(*report.schedule);
    for (auto& recipe : report.scheduled_recipes) {
      recipe.path = redactor.redact(recipe.path);
      recipe.content = redactor.redact(recipe.content);
    }
    for (auto& error : report.errors) {
      if (error.path) error.path = redactor.redact(*error.path);
      error.message = redactor.redact(error.message);
    }
  }
  report.schema_version = 1;
  report.generated_at = base::format_rfc3339_utc_offset(std::chrono::system_clock::now());
  report.level = level;
  report.enabled_extensions = report.system.enabled_extensions;
  return report;
}

base::Result<void> write_diagnostics_report(const DiagnosticsReport& report, const fs::path& path) {
  return base::write_file_atomically(fs::absolute(path), base::to_pretty(to_json(report)), base::FileMode::OwnerOnly);
}

bool was_truncated(std::string_view text) {
  return text.find("... (") != std::string_view::npos && text.find(" bytes omitted) ...") != std::string_view::npos;
}

std::optional<std::uint64_t> llm_log_index(const fs::path& path) {
  const std::string name = path.filename().native();
  if (!base::is_valid_utf8(name) || !name.starts_with(kLlmPrefix) || !name.ends_with(kLlmSuffix) ||
      name.size() < kLlmPrefix.size() + kLlmSuffix.size() + 1) {
    return std::nullopt;
  }
  std::string_view middle = std::string_view(name).substr(kLlmPrefix.size());
  middle.remove_suffix(kLlmSuffix.size());
  if (middle.starts_with('+')) middle.remove_prefix(1);
  if (middle.empty() || !std::ranges::all_of(middle, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(middle.data(), middle.data() + middle.size(), value);
  if (ec != std::errc() || end != middle.data() + middle.size()) return std::nullopt;
  return value;
}

std::vector<fs::path> recent_llm_log_paths() {
  std::vector<std::pair<std::uint64_t, fs::path>> numbered;
  std::vector<LogFile> others;
  std::error_code ec;
  fs::directory_iterator it(config::Paths::state_dir() / "logs", ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    if (!base::is_valid_utf8(name) || !name.starts_with(kLlmPrefix) || !name.ends_with(kLlmSuffix)) continue;
    if (auto index = llm_log_index(it->path())) {
      numbered.emplace_back(*index, it->path());
      continue;
    }
    std::error_code time_ec;
    LogFile file{it->path(), std::nullopt, name};
    if (auto time = fs::last_write_time(it->path(), time_ec); !time_ec) file.modified = time;
    others.push_back(std::move(file));
  }
  std::ranges::stable_sort(numbered, {}, &std::pair<std::uint64_t, fs::path>::first);
  std::ranges::stable_sort(others, newer);

  std::vector<fs::path> out;
  if (numbered.size() >= kMaxLlmLogs && !others.empty()) {
    out.push_back(others.front().path);
    for (std::size_t i = 0; i + 1 < kMaxLlmLogs; ++i) out.push_back(numbered[i].second);
    return out;
  }
  for (auto& [index, path] : numbered) out.push_back(std::move(path));
  for (auto& file : others) out.push_back(std::move(file.path));
  if (out.size() > kMaxLlmLogs) out.resize(kMaxLlmLogs);
  return out;
}

}  // namespace nuvex::session
