#include "cli/session/output/confirmation_render.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "cli/session/output/render_support.hpp"
#include "cli/session/output/terminal_text.hpp"

namespace nuvex::cli::output {
namespace {

using term::Style;

bool is_bidi_control(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

void print_indented_lines(std::string& text, std::string_view body, bool keep_empty_last) {
  std::size_t start = 0;
  while (true) {
    std::size_t nl = body.find('\n', start);
    if (nl == std::string_view::npos && start == body.size() && !keep_empty_last) break;
    std::string_view piece = body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    text += "    " + paint(Style{}.dim(), sanitize_tool_confirmation_line(piece)) + "\n";
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

std::string_view plural(std::string_view names) { return names.find(',') != std::string_view::npos ? "s" : ""; }

}  // namespace

std::string sanitize_tool_confirmation_line(std::string_view line) {
  std::string clean = sanitize_terminal_line(line);
  std::string out;
  out.reserve(clean.size());
  std::size_t i = 0;
  while (i < clean.size()) {
    auto cp = base::decode_code_point(clean, i);
    if (cp.valid && is_bidi_control(cp.value)) {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp.value));
    } else {
      out.append(clean, i, cp.size);
    }
    i += cp.size;
  }
  return out;
}

void render_tool_confirmation(std::string_view tool_name, const base::Json& arguments,
                              const std::optional<std::string>& notice) {
  std::string text = "\n";
  if (notice) {
    text += "  " + paint(Style{}.bold(), "Provider-provided approval notice") + "\n";
    // Every piece counts, the empty one after a final line feed too.
    print_indented_lines(text, *notice, true);
    text += "\n";
  }
  text += "  " + paint(Style{}.bold(), "Tool approval request") + "\n";
  base::Json body = base::Json::object();
  body["tool_name"] = std::string(tool_name);
  body["arguments"] = arguments;
  print_indented_lines(text, base::to_pretty(body), false);
  text += "\n";
  err(text);
}

void render_builtin_success(std::string_view names) {
  std::string clean = clean_terminal_text(names);
  out("\n  " + paint(Style{}.green(), "added") + " builtin" + std::string(plural(clean)) + ": " +
      paint(Style{}.cyan(), clean) + "\n\n");
}

void render_builtin_error(std::string_view names, std::string_view error) {
  std::string clean = clean_terminal_text(names);
  out("\n  " + paint(Style{}.red(), "failed") + " to add builtin" + std::string(plural(clean)) + ": " +
      paint(Style{}.red(), clean) + "\n\n" + paint(Style{}.dim(), clean_terminal_text(error)) + "\n\n");
}

void render_extension_success(std::string_view name) {
  out("\n  " + paint(Style{}.green(), "added") + " extension `" + paint(Style{}.cyan(), clean_terminal_text(name)) +
      "`\n\n");
}

void render_extension_error(std::string_view name, std::string_view error) {
  out("\n  " + paint(Style{}.red(), "failed") + " to add extension " + paint(Style{}.red(), clean_terminal_text(name)) +
      "\n\n" + paint(Style{}.dim(), clean_terminal_text(error)) + "\n\n");
}

}  // namespace nuvex::cli::output
