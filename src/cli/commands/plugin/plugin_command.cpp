#include "cli/commands/plugin/plugin_command.hpp"

#include "base/overloaded.hpp"
#include "cli/session/output/terminal_text.hpp"
#include "core/plugins/install.hpp"
#include "term/style.hpp"

namespace nuvex::cli::plugin_command {

namespace {

using term::Style;

// Versions and skill names come from the repository's own files: only
// this program's styles may reach the terminal.
std::string clean(std::string_view text) { return output::clean_terminal_text(text); }

void print_headline(std::string_view verb, const plugins::PluginInstall& install) {
  term::write(term::Stream::Out, term::paint_for(term::Stream::Out, Style{}.green(), "\u2713") + " " +
                                     std::string(verb) + " " + std::string(plugins::format_text(install.format)) +
                                     " plugin '" +
                                     term::paint_for(term::Stream::Out, Style{}.bold(), clean(install.name)) + "' (" +
                                     clean(install.version) + ")\n");
}

}  // namespace

std::string plugin_install_details(const plugins::PluginInstall& install) {
  std::string out = "  Source: " + clean(install.source) + "\n";
  out += "  Location: " + clean(install.path.string()) + "\n";
  if (install.skills.empty()) return out + "  No skills imported.\n";
  out += "  Imported skills:\n";
  for (const auto& skill : install.skills) out += "    - " + clean(skill.name) + "\n";
  return out;
}

void print_plugin_install(const plugins::PluginInstall& install) {
  term::write(term::Stream::Out, plugin_install_details(install));
}

base::Result<void> handle_plugin_install(const std::string& url, bool auto_update) {
  const auto install = NUVEX_TRY(plugins::install_plugin_with_options(url, auto_update));
  print_headline("Installed", install);
  print_plugin_install(install);
  return {};
}

base::Result<void> handle_plugin_update(const std::string& name) {
  const auto install = NUVEX_TRY(plugins::update_plugin(name));
  print_headline("Updated", install);
  print_plugin_install(install);
  return {};
}

base::Result<void> handle_plugin_subcommand(const PluginCommand& command) {
  return std::visit(base::Overloaded{
                        [](const PluginCommand::Install& c) { return handle_plugin_install(c.url, c.auto_update); },
                        [](const PluginCommand::Update& c) { return handle_plugin_update(c.name); },
                    },
                    command.value);
}

}  // namespace nuvex::cli::plugin_command
