#include "cli/session/output/attention.hpp"

#include "cli/session/output/render_support.hpp"
#include "cli/session/output/terminal_text.hpp"
#include "store/config/config.hpp"

namespace nuvex::cli::output {
namespace {

using term::Style;

void status_line(Style style, std::string_view text) { err("  " + paint(style, text) + "\n"); }

}  // namespace

void emit_attention_bell() {
  auto enabled = config::Config::global().get_param<bool>("NUVEX_CLI_BELL");
  if (!enabled || !*enabled || !stdout_is_terminal()) return;
  out_direct("\a");
}

void show_loading_extensions_background() { status_line(Style{}.dim(), "⏳ loading extensions in background..."); }

void show_waiting_for_extensions() { status_line(Style{}.dim(), "⏳ waiting for extensions to finish loading..."); }

void show_extensions_ready() { status_line(Style{}.green(), "✓ extensions ready"); }

void show_extension_failures(const std::vector<ExtensionFailure>& failures) {
  for (const auto& failure : failures) {
    // Names and errors come from extension configuration and server output.
    std::string error = clean_terminal_text(failure.error.full_message());
    if (!failure.name) {
      err(paint(Style{}.yellow(), "  ⚠ Failed to start extensions (" + error + ")") + "\n");
      continue;
    }
    std::string name = clean_terminal_text(*failure.name);
    err(paint(Style{}.yellow(), "  ⚠ Failed to start extension '" + name + "' (" + error + "), continuing without it") +
        "\n");
    err(paint(Style{}.dim(), "    Hint: ask nuvex to help debug the '" + name + "' extension") + "\n");
  }
}

}  // namespace nuvex::cli::output
