#include "core/recipe/template_recipe.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "base/contained_file.hpp"
#include "base/file.hpp"
#include "base/utf8.hpp"
#include "core/recipe/printed_values.hpp"

namespace nuvex::recipe {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecipeTemplate = "recipe";
constexpr std::string_view kOutsideDirectory = "template path must stay within the recipe directory";
constexpr std::string_view kCouldNotRead = "could not read template";

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_identifier_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_identifier_char(char c) { return is_identifier_start(c) || (c >= '0' && c <= '9'); }

// A plain variable name with optional white space around it.
bool is_plain_identifier(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_ascii_space(s[i])) ++i;
  if (i == s.size() || !is_identifier_start(s[i])) return false;
  while (i < s.size() && is_identifier_char(s[i])) ++i;
  while (i < s.size() && is_ascii_space(s[i])) ++i;
  return i == s.size();
}

// A statement opener naming another template: "{%", an optional "-", white
// space, then "extends" or "include".
bool extends_or_includes(std::string_view text) {
  for (std::size_t at = text.find("{%"); at != std::string_view::npos; at = text.find("{%", at + 1)) {
    std::size_t i = at + 2;
    if (i < text.size() && text[i] == '-') ++i;
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("extends") || rest.starts_with("include")) return true;
  }
  return false;
}

jinja::Result<std::string> not_found(std::string_view name) {
  return jinja::fail(jinja::ErrorKind::TemplateNotFound, fmt::format("template \"{}\" not found", name));
}

jinja::Result<std::string> could_not_read(std::string_view reason) {
  return jinja::fail(jinja::ErrorKind::InvalidOperation, fmt::format("{}: {}", kCouldNotRead, reason));
}

bool lies_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Templates the recipe extends, includes or imports, from its own directory
// only. Links are followed, but what they lead to must lie in the directory
// too; the file is read bounded, so a named pipe or a huge file cannot hold
// or flood the engine.
class RecipeDirLoader : public jinja::Loader {
 public:
  explicit RecipeDirLoader(fs::path dir) : dir_(std::move(dir)) {}

  jinja::Result<std::string> load(std::string_view name) const override {
    const fs::path relative(name);
    if (relative.has_root_name() || relative.has_root_directory()) return outside();
    for (const auto& part : relative) {
      if (part == "..") return outside();
    }
    std::error_code ec;
    const fs::path dir = fs::canonical(dir_, ec);
    if (ec == std::errc::no_such_file_or_directory) return not_found(name);
    if (ec) return could_not_read(ec.message());
    const fs::path file = fs::canonical(dir / relative, ec);
    if (ec == std::errc::no_such_file_or_directory) return not_found(name);
    if (ec) return could_not_read(ec.message());
    if (!lies_within(file, dir)) return outside();
    auto text = base::read_source_file(dir, file.lexically_relative(dir));
    if (!text) {
      const std::error_code code = base::file_error_code(text.error());
      if (code == std::errc::no_such_file_or_directory) return not_found(name);
      return could_not_read(text.error().message());
    }
    return std::move(*text);
  }

 private:
  static jinja::Result<std::string> outside() {
    return jinja::fail(jinja::ErrorKind::InvalidOperation, std::string(kOutsideDirectory));
  }
  fs::path dir_;
};

// While a prepared template renders, only what preparation loaded is there.
class NoTemplates : public jinja::Loader {
 public:
  jinja::Result<std::string> load(std::string_view name) const override { return not_found(name); }
};

base::Json to_context(const std::map<std::string, std::string>& values) {
  base::Json context = base::Json::object();
  for (const auto& [key, value] : values) context[key] = value;
  return context;
}

}  // namespace

std::vector<std::string> extract_template_variables(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i + 1 < text.size()) {
    if (text[i] != '{' || text[i + 1] != '{') {
      ++i;
      continue;
    }
    const std::size_t close = text.find("}}", i + 2);
    const std::size_t line_end = text.find('\n', i + 2);
    if (close == std::string_view::npos || (line_end != std::string_view::npos && line_end < close)) {
      ++i;
      continue;
    }
    out.emplace_back(text.substr(i + 2, close - i - 2));
    i = close + 2;
  }
  return out;
}

std::string preprocess_template_variables(std::string_view text) {
  std::vector<std::string> marked;
  for (auto& content : extract_template_variables(text)) {
    if (is_plain_identifier(content)) continue;
    const std::string_view trimmed = base::trim_white_space(content);
    if (trimmed.starts_with('"') || trimmed.starts_with('\'')) continue;
    if (std::ranges::find(marked, content) != marked.end()) continue;
    if (jinja::Environment().parse("placeholder", "{{" + content + "}}")) continue;
    marked.push_back(std::move(content));
  }
  std::string out(text);
  for (const auto& content : marked) {
    const std::string placeholder = "{{" + content + "}}";
    const std::string wrapped = "{% raw %}" + placeholder + "{% endraw %}";
    std::string next;
    next.reserve(out.size());
    std::size_t from = 0;
    for (std::size_t at = out.find(placeholder); at != std::string::npos; at = out.find(placeholder, from)) {
      next.append(out, from, at - from);
      next += wrapped;
      from = at + placeholder.size();
    }
    next.append(out, from);
    out = std::move(next);
  }
  return out;
}

base::Result<jinja::Environment> add_template_in_env(std::string_view text, RecipeDir dir, jinja::UndefinedMode mode) {
  jinja::Options options;
  options.undefined = mode;
  jinja::Environment env(options);
  if (dir) env.set_loader(std::make_shared<RecipeDirLoader>(fs::path(*dir)));
  if (auto added = env.add_template(kRecipeTemplate, text); !added) return std::unexpected(added.error().to_error());
  return env;
}

base::Result<PreparedRecipeTemplate> prepare_recipe_template_with_environment(std::string_view text, RecipeDir dir) {
  std::string protected_text = preprocess_template_variables(text);
  // Evaluating once loads everything the text extends, includes or imports,
  // so their variables are counted too. No value is known yet: whatever the
  // text makes of one (a method, an item, a filter) has none either, and a
  // value really missing fails the render with the values.
  jinja::Environment env = NUVEX_TRY(add_template_in_env(protected_text, dir, jinja::UndefinedMode::Chainable));
  auto evaluated = env.render(kRecipeTemplate, base::Json::object());
  if (!evaluated) return std::unexpected(evaluated.error().to_error());
  PreparedRecipeTemplate out{std::move(protected_text), env.undeclared_variables(), std::move(env)};
  // The recipe's own text may be only a fragment of the whole; its structure
  // is read from the assembled text (placeholders rendered as nothing).
  if (extends_or_includes(out.text)) {
    auto rendered = out.environment.render(kRecipeTemplate, base::Json::object());
    if (!rendered) return base::fail("Failed to parse the recipe " + rendered.error().display());
    out.text = std::move(*rendered);
  }
  return out;
}

base::Result<RenderedRecipe> ParsedRecipeTemplate::render(const std::map<std::string, std::string>& values) && {
  PrintedValues printed;
  jinja::Options options = environment_.options();
  options.undefined = jinja::UndefinedMode::Strict;
  options.finalize = [&printed](std::string text) { return printed.record(std::move(text)); };
  options.reveal = [&printed](std::string_view text) { return printed.reveal(text); };
  environment_.set_options(options);
  environment_.set_loader(std::make_shared<NoTemplates>());
  auto rendered = [&]() -> base::Result<std::string> {
    auto tpl = environment_.get_template(kRecipeTemplate);
    if (!tpl) return std::unexpected(tpl.error().to_error());
    auto text = tpl->render(to_context(values));
    if (!text) return base::fail("Failed to render the recipe " + text.error().display());
    return std::move(*text);
  }();
  options.finalize = nullptr;
  options.reveal = nullptr;
  environment_.set_options(options);
  if (!rendered) return std::unexpected(std::move(rendered).error());
  base::YamlNode document = NUVEX_TRY(printed.place(*rendered));
  return RenderedRecipe{std::move(document), std::move(variables_)};
}

base::Result<ParsedRecipeTemplate> parse_recipe_template(std::string_view text, RecipeDir dir) {
  PreparedRecipeTemplate prepared = NUVEX_TRY(prepare_recipe_template_with_environment(text, dir));
  Recipe recipe = NUVEX_TRY(Recipe::from_content(prepared.text));
  return ParsedRecipeTemplate(std::move(recipe), std::move(prepared.environment), std::move(prepared.variables));
}

base::Result<std::pair<Recipe, std::set<std::string>>> parse_recipe_content(std::string_view text, RecipeDir dir) {
  ParsedRecipeTemplate parsed = NUVEX_TRY(parse_recipe_template(text, dir));
  std::set<std::string> variables = parsed.variables();
  return std::pair{std::move(parsed).into_recipe(), std::move(variables)};
}

}  // namespace nuvex::recipe
