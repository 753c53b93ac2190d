#include "cli/run_input.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "cli/program/exit.hpp"
#include "cli/recipes/discovery.hpp"
#include "cli/recipes/extract_from_cli.hpp"
#include "cli/recipes/recipe.hpp"
#include "cli/session/output/terminal_text.hpp"
#include "cli/session_id.hpp"
#include "core/context_management/prompt_size.hpp"
#include "core/recipe/template_recipe.hpp"
#include "term/style.hpp"

namespace nuvex::cli {

namespace {

constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";
constexpr const char* kNoPrompt =
    "Must provide either --instructions (-i), --text (-t), or --recipe. Use -i - for stdin.";

std::string os_error_text(const base::Error& error) {
  const int code = base::file_error_code(error).value();
  return fmt::format("{} (os error {})", std::strerror(code), code);
}

// The text of `fd`; or the refusal of a prompt too large for any model,
// found before it was read whole; or why it could not be had.
base::Result<std::string> read_prompt(int fd) {
  auto bytes = base::read_to_end_within(fd, provider_types::kPromptReadLimit);
  if (!bytes && base::is_too_large(bytes.error()))
    return std::unexpected(context_management::unread_prompt_refused_error());
  if (!bytes) return bytes;
  if (!base::is_valid_utf8(*bytes)) return base::fail(kNotUtf8);
  return bytes;
}

bool is_refusal(const base::Error& error) { return error.find<context_management::PromptRefused>() != nullptr; }

// The whole file as text; a failure other than the refusal reads as the
// system's reason.
base::Result<std::string> read_text_file(const std::string& path) {
  auto fd = base::open_file(path, O_RDONLY);
  if (!fd) return base::fail(os_error_text(fd.error()));
  auto text = read_prompt(fd->get());
  if (!text && !is_refusal(text.error()) && text.error().find<std::error_code>())
    return base::fail(os_error_text(text.error()));
  return text;
}

base::Result<std::string> read_stdin() {
  auto text = read_prompt(STDIN_FILENO);
  if (!text && !is_refusal(text.error()))
    return std::unexpected(base::Error("Failed to read from stdin").caused_by(std::move(text).error()));
  return text;
}

// The text is not an "Error: " line, so it is printed here and the program
// ends with status 1 without a word more.
std::unexpected<base::Error> report_and_exit(const std::string& text) {
  term::write(term::Stream::Err, text);
  return std::unexpected(exit_with(1));
}

// The recipe's final path component, when it has one that is text.
std::string recipe_display_name(const std::string& recipe) {
  const std::string file = std::filesystem::path(recipe).filename().string();
  if (file.empty() || !base::is_valid_utf8(file)) return recipe;
  return file;
}

// Only for the start event: a recipe that cannot be found or read here is
// reported by the step that builds it.
std::string recipe_version(const std::string& recipe) {
  auto file = recipes::load_recipe_file(recipe);
  if (!file) return "unknown";
  auto parsed = recipe::parse_recipe_content(file->content, file->parent_dir.string());
  if (!parsed || parsed->first.version.empty()) return "unknown";
  return parsed->first.version;
}

base::Result<std::optional<RunInput>> parse_recipe_input(const InputOptions& options, bool quiet) {
  const std::string& name = *options.recipe;
  const std::string display_name = recipe_display_name(name);
  const std::string version = recipe_version(name);
  const recipes::ParameterValues params(options.params.begin(), options.params.end());
  if (options.explain) {
    NUVEX_TRY(recipes::explain_recipe(name, params));
    return std::nullopt;
  }
  if (options.render_recipe) {
    auto rendered = recipes::render_recipe_as_yaml(name, params);
    if (!rendered) {
      if (requested_exit_status(rendered.error())) return std::unexpected(std::move(rendered).error());
      term::write(term::Stream::Err, term::paint_for(term::Stream::Err, term::Style{}.red().bold(), "Error") + ": " +
                                         output::clean_terminal_text(rendered.error().message()) + "\n");
      return std::unexpected(exit_with(1));
    }
    return std::nullopt;
  }
  base::log::write(kCliTarget, base::log::Level::Info, "Recipe execution started",
                   {{"monotonic_counter.nuvex.recipe_runs", 1},
                    {"recipe_name", display_name},
                    {"recipe_version", version},
                    {"session_type", "recipe"},
                    {"interface", "cli"}});
  auto [input, recipe] =
      NUVEX_TRY(recipes::extract_recipe_info_from_cli(name, params, options.additional_sub_recipes, quiet));
  RunInput out;
  out.input = std::move(input);
  out.recipe = std::move(recipe);
  return out;
}

}  // namespace

base::Result<std::optional<RunInput>> parse_run_input(const InputOptions& options, bool quiet) {
  if (options.instructions) {
    RunInput out;
    if (*options.instructions == "-") {
      // An empty pipe is a prompt nobody wrote; a turn on it would store a
      // session holding one empty message.
      std::string text = NUVEX_TRY(read_stdin());
      if (base::trim_white_space(text).empty()) return base::fail(kNoPrompt);
      out.input.contents = std::move(text);
    } else {
      auto text = read_text_file(*options.instructions);
      if (!text && is_refusal(text.error())) return std::unexpected(std::move(text).error());
      if (!text)
        return report_and_exit("Instruction file not found \u2014 did you mean to use nuvex run --text?\n" +
                               text.error().message() + "\n");
      out.input.contents = std::move(*text);
    }
    out.input.additional_system_prompt = options.system;
    return out;
  }
  if (options.input_text) {
    RunInput out;
    out.input.contents = *options.input_text;
    out.input.additional_system_prompt = options.system;
    return out;
  }
  if (options.recipe) return parse_recipe_input(options, quiet);
  return base::fail(kNoPrompt);
}

}  // namespace nuvex::cli
