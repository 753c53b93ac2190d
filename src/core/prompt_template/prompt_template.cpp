#include "core/prompt_template/prompt_template.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/file.hpp"
#include "base/utf8.hpp"
#include "context_management/templates.hpp"
#include "core/prompt_template/builtin_templates.hpp"
#include "jinja/environment.hpp"
#include "store/config/paths.hpp"

namespace nuvex::prompt_template {

namespace {

namespace fs = std::filesystem;

constexpr std::array<RegisteredTemplate, 9> kRegistry{{
    {"system.md", "Main system prompt that defines nuvex's personality and behavior"},
    {"compaction.md", "Prompt for summarizing conversation history when context limits are reached"},
    {"compaction_summary.md", "Renders the structured compaction output into the post-compaction context"},
    {"subagent_system.md", "System prompt for subagents spawned to handle specific tasks"},
    {"apps_create.md", "Prompt for generating new Nuvex apps based on the user instructions"},
    {"apps_iterate.md", "Prompt for updating existing Nuvex apps based on feedback"},
    {"permission_judge.md", "Prompt for analyzing tool operations for read-only detection"},
    {"tiny_model_system.md", "System prompt for tiny local models using shell command emulation"},
    {"session_name.md", "System prompt for generating short session names from conversation history"},
}};

bool is_compaction_template(std::string_view name) {
  return name == "compaction.md" || name == "compaction_summary.md";
}

base::Error template_error(jinja::ErrorKind kind, std::string detail) {
  return jinja::TemplateError{kind, std::move(detail), {}, 0}.to_error();
}

std::string os_text(std::error_code code) { return fmt::format("{} (os error {})", code.message(), code.value()); }

fs::path override_path(std::string_view name) { return user_prompts_dir() / fs::path(std::string(name)); }

bool something_at(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// The override's text, or why it cannot be read: a directory, a read
// failure, bytes that are not UTF-8.
base::Expected<std::string, std::string> read_override(const fs::path& path) {
  auto text = base::read_file(path);
  if (!text) return std::unexpected(os_text(base::file_error_code(text.error())));
  if (!base::is_valid_utf8(*text)) return std::unexpected("stream did not contain valid UTF-8");
  return std::move(*text);
}

base::Error not_registered_io(std::string_view name) {
  return base::Error::of(std::make_error_code(std::errc::no_such_file_or_directory),
                         fmt::format("Template '{}' is not registered", name));
}

}  // namespace

std::span<const RegisteredTemplate> registered_templates() { return kRegistry; }

bool is_registered(std::string_view name) {
  return std::ranges::any_of(kRegistry, [&](const auto& t) { return t.name == name; });
}

std::optional<std::string> builtin_content(std::string_view name) {
  auto text = is_compaction_template(name) ? templates::builtin_template(name)
                                           : (is_registered(name) ? find_builtin_file(name) : std::nullopt);
  if (!text) return std::nullopt;
  return base::to_valid_utf8(*text);
}

fs::path user_prompts_dir() { return config::Paths::config_dir() / "prompts"; }

namespace {

// The built-in text as compiled in; every embedded file is valid UTF-8 (the
// tests check), so it is used where it lies.
std::optional<std::string_view> builtin_view(std::string_view name) {
  if (is_compaction_template(name)) return templates::builtin_template(name);
  return is_registered(name) ? find_builtin_file(name) : std::nullopt;
}

// The override's text, or why it cannot be read; none when nothing stands
// at its path and the built-in text applies.
std::optional<base::Result<std::string>> override_text(std::string_view name) {
  // Consulted on every render, so the path is built as one string and
  // looked at with a single lstat: anything standing there counts.
  std::string path = config::Paths::config_dir().native();
  path += "/prompts/";
  path += name;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  auto text = read_override(path);
  if (!text)
    return std::unexpected(template_error(jinja::ErrorKind::InvalidOperation,
                                          fmt::format("Failed to read user template: {}", text.error())));
  return std::move(*text);
}

base::Error builtin_missing(std::string_view name) {
  return template_error(jinja::ErrorKind::TemplateNotFound, fmt::format("Built-in template '{}' not found", name));
}

}  // namespace

base::Result<std::string> template_source(std::string_view name) {
  if (auto text = override_text(name)) return std::move(*text);
  auto builtin = builtin_content(name);
  if (!builtin) return std::unexpected(builtin_missing(name));
  return std::move(*builtin);
}

std::optional<Template> get_template(std::string_view name) {
  if (!is_registered(name)) return std::nullopt;
  auto builtin = builtin_content(name);
  if (!builtin) return std::nullopt;
  auto entry = std::ranges::find(kRegistry, name, &RegisteredTemplate::name);
  Template out{std::string(name), std::string(entry->description), std::move(*builtin), std::nullopt, false};
  const fs::path path = override_path(name);
  if (something_at(path)) {
    if (auto text = read_override(path)) {
      out.user_content = std::move(*text);
      out.is_customized = true;
    }
  }
  return out;
}

std::vector<Template> list_templates() {
  std::vector<Template> out;
  for (const auto& entry : kRegistry)
    if (auto t = get_template(entry.name)) out.push_back(std::move(*t));
  return out;
}

base::Result<void> save_template(std::string_view name, std::string_view content) {
  if (!is_registered(name)) return std::unexpected(not_registered_io(name));
  const fs::path dir = user_prompts_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::fail(os_text(ec));
  // The override may be a link the user keeps elsewhere: its target is
  // replaced, atomically, so a failed write never leaves half a template.
  fs::path target = override_path(name);
  if (fs::is_symlink(fs::symlink_status(target, ec))) {
    auto resolved = fs::weakly_canonical(target, ec);
    if (!ec) target = resolved;
  }
  return base::write_file_atomically(target, content, base::FileMode::UmaskDefault);
}

base::Result<void> reset_template(std::string_view name) {
  if (!is_registered(name)) return std::unexpected(not_registered_io(name));
  const fs::path path = override_path(name);
  if (!something_at(path)) return {};
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return base::fail(os_text(ec));
  return {};
}

base::Result<std::string> render_template(std::string_view name, const base::Json::object_t& context) {
  if (!is_registered(name))
    return std::unexpected(
        template_error(jinja::ErrorKind::TemplateNotFound, fmt::format("Template '{}' is not registered", name)));
  if (auto text = override_text(name)) {
    if (!*text) return std::unexpected(std::move(text->error()));
    return render_string(**text, context);
  }
  auto builtin = builtin_view(name);
  if (!builtin) return std::unexpected(builtin_missing(name));
  return render_string(*builtin, context);
}

namespace {

// Every render sees the same environment: trim and left-strip for block
// tags, lenient undefined values, the code_fence filter. It never changes
// after it is built, so it is shared.
const jinja::Environment& environment() {
  static const jinja::Environment env = [] {
    jinja::Environment e(jinja::Options{.trim_blocks = true, .lstrip_blocks = true});
    e.add_filter("code_fence", [](const base::Json& value, const jinja::Arguments&) -> base::Result<base::Json> {
      if (!value.is_string()) return base::fail(fmt::format("code_fence expects text, not {}", value.type_name()));
      return base::Json(code_fence(value.get_ref<const std::string&>()));
    });
    return e;
  }();
  return env;
}

// Parsed templates by their exact text. A parse depends on nothing but the
// text and the fixed environment, so an override read again and unchanged
// is not parsed again, and an edited one is. A handful of texts are in use
// at a time; the oldest is dropped beyond that.
class ParseCache {
 public:
  jinja::Result<jinja::Template> get(std::string_view text) {
    {
      std::lock_guard lk(mu_);
      for (const auto& [cached, parsed] : entries_)
        if (cached == text) return parsed;
    }
    auto parsed = environment().parse("template", text);
    if (!parsed) return parsed;
    std::lock_guard lk(mu_);
    if (entries_.size() == kCapacity) entries_.erase(entries_.begin());
    entries_.emplace_back(std::string(text), *parsed);
    return parsed;
  }

 private:
  static constexpr std::size_t kCapacity = 16;
  std::mutex mu_;
  std::vector<std::pair<std::string, jinja::Template>> entries_;
};

ParseCache& parse_cache() {
  static ParseCache cache;
  return cache;
}

}  // namespace

base::Result<std::string> render_string(std::string_view text, const base::Json::object_t& context) {
  auto parsed = parse_cache().get(text);
  if (!parsed) return std::unexpected(parsed.error().to_error());
  auto rendered = parsed->render(context);
  if (!rendered) return std::unexpected(rendered.error().to_error());
  // Trimmed where it lies rather than copied.
  std::string& out = *rendered;
  std::string_view kept = base::trim_white_space(out);
  if (kept.empty()) return std::string();
  auto start = static_cast<std::size_t>(kept.data() - out.data());
  out.resize(start + kept.size());
  out.erase(0, start);
  return std::move(out);
}

std::string code_fence(std::string_view text) { return context_management::templates::code_fence(text); }

std::optional<std::string_view> find_builtin_file(std::string_view name) {
  auto files = builtin_template_files();
  auto it = std::ranges::lower_bound(files, name, {}, &BuiltinTemplateFile::name);
  if (it == files.end() || it->name != name) return std::nullopt;
  return it->text;
}

}  // namespace nuvex::prompt_template
