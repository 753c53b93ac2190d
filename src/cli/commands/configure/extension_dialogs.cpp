#include "cli/commands/configure/extension_dialogs.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/utf8.hpp"
#include "cli/commands/configure/provider_dialog.hpp"
#include "provider_types/conversation/text_utils.hpp"
#include "store/config/config.hpp"
#include "store/config/extension_config.hpp"
#include "store/config/extensions.hpp"
#include "store/config/permission_file.hpp"
#include "store/config/platform_extensions_table.hpp"
#include "store/config/section_entries.hpp"
#include "term/style.hpp"

namespace nuvex::cli::configure {

namespace {

using config::ExtensionConfig;
using config::ExtensionEntry;

struct BuiltinRow {
  const char* name;
  const char* display_name;
  const char* description;
};

constexpr BuiltinRow kBuiltins[] = {
    {"autovisualiser", "Auto Visualiser", "Data visualisation and UI generation tools"},
    {"computercontroller", "Computer Controller", "controls for webscraping, file caching, and automations"},
    {"developer", "Developer Tools", "Code editing and shell access"},
    {"memory", "Memory", "Tools to save and retrieve durable memories"},
    {"tutorial", "Tutorial", "Access interactive tutorials and guides"},
};

// Only what this build can start: a built-in server registered in the
// process, or an in-process platform extension.
bool can_run(std::string_view name) {
  if (config::PLATFORM_EXTENSIONS->contains(std::string(name))) return true;
  const auto servers = config::get_builtin_extension_names();
  return std::find(servers.begin(), servers.end(), name) != servers.end();
}

std::string green(std::string_view text) { return term::paint(term::Style{}.green(), text); }

std::optional<std::uint64_t> parse_timeout(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (kMax - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// A secret the entry refers to by name; the dialog ends when it could not
// be stored, since the entry would then refer to nothing.
base::Result<void> store_secret(Prompter& prompter, const std::string& name, const std::string& value) {
  const bool stored = NUVEX_TRY(try_store_secret(prompter, config::Config::global(), name, value));
  if (!stored) return base::fail("Failed to store secret");
  return {};
}

base::Result<void> add_builtin(Prompter& prompter) {
  std::vector<SelectItem> items;
  for (const auto& row : kBuiltins)
    if (can_run(row.name)) items.push_back({row.name, row.display_name, row.description});
  const std::string name = NUVEX_TRY(prompter.select("Which built-in extension would you like to enable?", items));
  const auto row =
      std::find_if(std::begin(kBuiltins), std::end(kBuiltins), [&](const BuiltinRow& r) { return r.name == name; });
  if (row == std::end(kBuiltins)) return base::fail("unknown built-in extension: " + name);

  std::optional<ExtensionConfig> extension;
  if (config::PLATFORM_EXTENSIONS->contains(name)) {
    extension = ExtensionConfig::Platform{
        .name = name, .description = row->description, .display_name = row->display_name, .bundled = true};
  } else {
    const auto timeout = NUVEX_TRY(prompt_extension_timeout(prompter));
    extension = ExtensionConfig::Builtin{.name = name,
                                         .description = row->description,
                                         .display_name = row->display_name,
                                         .timeout = timeout,
                                         .bundled = true};
  }
  if (auto saved = config::extensions::set_extension({true, std::move(*extension)}); !saved)
    return std::unexpected(saved.error().into_error());
  NUVEX_TRY(prompter.outro("Enabled " + green(name) + " extension"));
  return print_config_file_saved(prompter);
}

base::Result<void> add_stdio(Prompter& prompter) {
  const std::string name = NUVEX_TRY(prompt_extension_name(prompter, "my-extension"));
  InputOptions command_options;
  command_options.placeholder = "npx -y @tarsk/gdrive";
  command_options.validate = [](std::string_view text) -> std::optional<std::string> {
    if (text.empty()) return "Please enter a command";
    return std::nullopt;
  };
  const std::string command = NUVEX_TRY(prompter.input("What command should be run?", command_options));
  const auto timeout = NUVEX_TRY(prompt_extension_timeout(prompter));
  auto words = NUVEX_TRY(conversation::split_command_args(command));
  const std::string description = NUVEX_TRY(prompt_extension_description(prompter));

  std::vector<std::string> env_keys;
  bool more = NUVEX_TRY(prompter.confirm("Would you like to add environment variables?", false));
  while (more) {
    InputOptions name_options;
    name_options.placeholder = "API_KEY";
    const std::string variable = NUVEX_TRY(prompter.input("Environment variable name:", name_options));
    const std::string value = NUVEX_TRY(prompter.password("Environment variable value:"));
    NUVEX_TRY(store_secret(prompter, variable, value));
    if (std::find(env_keys.begin(), env_keys.end(), variable) == env_keys.end()) env_keys.push_back(variable);
    more = NUVEX_TRY(prompter.confirm("Add another environment variable?", false));
  }

  ExtensionConfig::Stdio stdio{
      .name = name, .description = description, .env_keys = std::move(env_keys), .timeout = timeout};
  if (!words.empty()) {
    stdio.cmd = std::move(words.front());
    stdio.args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
  }
  if (auto saved = config::extensions::set_extension({true, std::move(stdio)}); !saved)
    return std::unexpected(saved.error().into_error());
  NUVEX_TRY(prompter.outro("Added " + green(name) + " extension"));
  return print_config_file_saved(prompter);
}

base::Result<void> add_streamable_http(Prompter& prompter) {
  const std::string name = NUVEX_TRY(prompt_extension_name(prompter, "my-remote-extension"));
  InputOptions uri_options;
  uri_options.placeholder = "http://localhost:8000/messages";
  uri_options.validate = [](std::string_view text) -> std::optional<std::string> {
    if (text.empty()) return "Please enter a URI";
    if (!text.starts_with("http://") && !text.starts_with("https://"))
      return "URI should start with http:// or https://";
    return std::nullopt;
  };
  const std::string uri = NUVEX_TRY(prompter.input("What is the Streaming HTTP endpoint URI?", uri_options));
  const auto timeout = NUVEX_TRY(prompt_extension_timeout(prompter));
  const std::string description = NUVEX_TRY(prompt_extension_description(prompter));

  std::map<std::string, std::string> headers;
  std::vector<std::string> env_keys;
  bool more = NUVEX_TRY(prompter.confirm("Would you like to add custom headers?", false));
  while (more) {
    InputOptions header_options;
    header_options.placeholder = "Authorization";
    const std::string header = NUVEX_TRY(prompter.input("Header name:", header_options));
    InputOptions value_options;
    value_options.placeholder = "Bearer token123";
    const std::string value = NUVEX_TRY(prompter.input("Header value:", value_options));
    // Header values are usually credentials: the file keeps a reference,
    // the value goes to the secret store.
    const std::string secret = header_secret_name(name, header);
    NUVEX_TRY(store_secret(prompter, secret, value));
    if (std::find(env_keys.begin(), env_keys.end(), secret) == env_keys.end()) env_keys.push_back(secret);
    headers.insert_or_assign(header, "${" + secret + "}");
    more = NUVEX_TRY(prompter.confirm("Add another header?", false));
  }

  if (auto saved =
          config::extensions::set_extension({true, ExtensionConfig::StreamableHttp{.name = name,
                                                                                   .description = description,
                                                                                   .uri = uri,
                                                                                   .env_keys = std::move(env_keys),
                                                                                   .headers = std::move(headers),
                                                                                   .timeout = timeout}});
      !saved)
    return std::unexpected(saved.error().into_error());
  NUVEX_TRY(prompter.outro("Added " + green(name) + " extension"));
  return print_config_file_saved(prompter);
}

void print_warnings() {
  for (const auto& warning : config::extensions::get_warnings())
    term::write(term::Stream::Err,
                term::paint_for(term::Stream::Err, term::Style{}.yellow(), "Warning: " + warning) + "\n");
}

constexpr const char* kNoExtensions = "No extensions configured yet. Run configure and add some extensions first.";

}  // namespace

std::string header_secret_name(std::string_view name, std::string_view header) {
  std::string out = config::extensions::name_to_key(name) + "_" + std::string(header);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '_';
  }
  if (out.front() >= '0' && out.front() <= '9') out.insert(out.begin(), '_');
  return out;
}

base::Result<std::string> prompt_extension_name(Prompter& prompter, std::string_view placeholder) {
  const auto keys = config::extensions::get_all_extension_names();
  InputOptions options;
  options.placeholder = std::string(placeholder);
  options.validate = [keys](std::string_view text) -> std::optional<std::string> {
    if (text.empty()) return "Please enter a name";
    if (std::find(keys.begin(), keys.end(), text) != keys.end()) return "An extension with this name already exists";
    return std::nullopt;
  };
  return prompter.input("What would you like to call this extension?", options);
}

base::Result<std::uint64_t> prompt_extension_timeout(Prompter& prompter) {
  InputOptions options;
  options.placeholder = "300";
  options.validate = [](std::string_view text) -> std::optional<std::string> {
    if (!parse_timeout(text)) return "Please enter a valid timeout";
    return std::nullopt;
  };
  const std::string answer = NUVEX_TRY(prompter.input("Please set the timeout for this tool (in secs):", options));
  const auto timeout = parse_timeout(answer);
  if (!timeout) return base::fail("Please enter a valid timeout");
  return *timeout;
}

base::Result<std::string> prompt_extension_description(Prompter& prompter) {
  InputOptions options;
  options.placeholder = "Description";
  options.validate = [](std::string_view text) -> std::optional<std::string> {
    if (base::trim_white_space(text).empty()) return "Please enter a valid description";
    return std::nullopt;
  };
  return prompter.input("Enter a description for this extension:", options);
}

base::Result<void> configure_extensions_dialog(Prompter& prompter) {
  const std::vector<SelectItem> kinds = {
      {"built-in", "Built-in Extension", "Use an extension that comes with nuvex"},
      {"stdio", "Command-line Extension", "Run a local command or script"},
      {"streamable_http", "Remote Extension (Streamable HTTP)",
       "Connect to a remote extension via MCP Streamable HTTP"},
  };
  const std::string kind = NUVEX_TRY(prompter.select("What type of extension would you like to add?", kinds));
  if (kind == "built-in") return add_builtin(prompter);
  if (kind == "stdio") return add_stdio(prompter);
  return add_streamable_http(prompter);
}

base::Result<void> toggle_extensions_dialog(Prompter& prompter) {
  print_warnings();
  const auto entries = config::extensions::get_all_extensions();
  if (entries.empty()) return prompter.outro(kNoExtensions);

  std::vector<std::pair<std::string, bool>> status;
  for (const auto& entry : entries) status.emplace_back(entry.config.name(), entry.enabled);
  std::sort(status.begin(), status.end());
  std::vector<SelectItem> items;
  MultiSelectOptions options;
  options.filter = true;
  for (const auto& [name, enabled] : status) {
    items.push_back({name, name, "<"});
    if (enabled) options.initial.push_back(name);
  }
  const auto selected = NUVEX_TRY(
      prompter.multiselect("enable extensions: (use \"space\" to toggle and \"enter\" to submit)", items, options));
  for (const auto& [name, enabled] : status) {
    const bool on = std::find(selected.begin(), selected.end(), name) != selected.end();
    if (auto saved = config::extensions::set_extension_enabled(config::extensions::name_to_key(name), on); !saved)
      return std::unexpected(saved.error().into_error());
  }
  return prompter.outro("Extension settings saved successfully to " + config::Config::global().path());
}

base::Result<void> remove_extension_dialog(Prompter& prompter) {
  print_warnings();
  const auto entries = config::extensions::get_all_extensions();
  if (entries.empty()) return prompter.outro(kNoExtensions);
  std::vector<SelectItem> items;
  for (const auto& entry : entries)
    if (!entry.enabled) items.push_back({entry.config.name(), entry.config.name(), "<"});
  if (items.empty())
    return prompter.outro(
        "All extensions are currently enabled. You must first disable extensions before removing them.");

  MultiSelectOptions options;
  options.filter = true;
  const auto selected = NUVEX_TRY(prompter.multiselect(
      "Select extensions to remove (note: you can only remove disabled extensions - use \"space\" to toggle and "
      "\"enter\" to submit)",
      items, options));
  for (const auto& name : selected) {
    const std::string key = config::extensions::name_to_key(name);
    if (auto saved = config::extensions::remove_extension(key); !saved)
      return std::unexpected(saved.error().into_error());
    auto permissions = NUVEX_TRY(config::PermissionManager::instance());
    NUVEX_TRY(permissions->remove_extension(key));
    NUVEX_TRY(prompter.outro("Removed " + green(name) + " extension"));
  }
  return print_config_file_saved(prompter);
}

}  // namespace nuvex::cli::configure
