#include "cli/run_input.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/utf8.hpp"
#include "cli/program/exit.hpp"
#include "term/style.hpp"

namespace nuvex::cli {

namespace {

constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

std::string os_error_text(const base::Error& error) {
  const int code = base::file_error_code(error).value();
  return fmt::format("{} (os error {})", std::strerror(code), code);
}

// The whole file as text, or the reason it cannot be had.
std::expected<std::string, std::string> read_text_file(const std::string& path) {
  auto fd = base::open_file(path, O_RDONLY);
  if (!fd) return std::unexpected(os_error_text(fd.error()));
  auto bytes = base::read_to_end(fd->get());
  if (!bytes) return std::unexpected(os_error_text(bytes.error()));
  if (!base::is_valid_utf8(*bytes)) return std::unexpected(std::string(kNotUtf8));
  return std::move(*bytes);
}

base::Result<std::string> read_stdin() {
  auto bytes = base::read_to_end(STDIN_FILENO);
  if (!bytes) return std::unexpected(base::Error("Failed to read from stdin").caused_by(std::move(bytes).error()));
  if (!base::is_valid_utf8(*bytes))
    return std::unexpected(base::Error("Failed to read from stdin").caused_by(base::Error(kNotUtf8)));
  return std::move(*bytes);
}

// The text is not an "Error: " line, so it is printed here and the program
// ends with status 1 without a word more.
std::unexpected<base::Error> report_and_exit(const std::string& text) {
  term::write(term::Stream::Err, text);
  return std::unexpected(exit_with(1));
}

}  // namespace

base::Result<std::optional<RunInput>> parse_run_input(const InputOptions& options, bool /*quiet*/) {
  if (options.instructions) {
    RunInput out;
    if (*options.instructions == "-") {
      out.input.contents = NUVEX_TRY(read_stdin());
    } else {
      auto text = read_text_file(*options.instructions);
      if (!text)
        return report_and_exit("Instruction file not found \u2014 did you mean to use nuvex run --text?\n" +
                               text.error() + "\n");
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
  if (options.recipe) {
    // Recipes, their explanation and rendering come with the recipe commands.
    if (options.explain) return base::fail("'nuvex run --explain' is not available yet");
    if (options.render_recipe) return base::fail("'nuvex run --render-recipe' is not available yet");
    return base::fail("'nuvex run --recipe' is not available yet");
  }
  return base::fail("Must provide either --instructions (-i), --text (-t), or --recipe. Use -i - for stdin.");
}

}  // namespace nuvex::cli
