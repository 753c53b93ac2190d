#include "cli/session_subcommand.hpp"

#include <optional>
#include <string>

#include "base/overloaded.hpp"
#include "cli/commands/session/session_command.hpp"
#include "cli/session_id.hpp"
#include "cli/session_picker.hpp"
#include "term/style.hpp"

namespace nuvex::cli {

namespace {

namespace handlers = commands::session;

// The session an export, diagnostics or rename works on. Without an
// identifier the user picks one; when the picker gives none, its message
// goes to standard error and the command ends without running (nullopt).
base::Result<std::optional<std::string>> target(const std::optional<Identifier>& identifier) {
  if (identifier) return std::optional<std::string>(NUVEX_TRY(lookup_session_id(*identifier)));
  auto picked = handlers::prompt_interactive_session_selection();
  if (!picked) {
    term::write_line(term::Stream::Err, "Error: " + picked.error().message());
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(*picked));
}

}  // namespace

base::Result<void> handle_session_subcommand(const SessionCommand& command) {
  return std::visit(base::Overloaded{
                        [](const SessionCommand::List& c) -> base::Result<void> {
                          return handlers::handle_session_list(c.format, c.ascending, c.working_dir, c.limit);
                        },
                        [](const SessionCommand::Remove& c) -> base::Result<void> {
                          std::optional<std::string> id, name;
                          if (c.identifier) {
                            id = c.identifier->session_id;
                            name = c.identifier->name;
                          }
                          return handlers::handle_session_remove(id, name, c.regex);
                        },
                        [](const SessionCommand::Export& c) -> base::Result<void> {
                          auto id = NUVEX_TRY(target(c.identifier));
                          if (!id) return {};
                          return handlers::handle_session_export(*id, c.output, c.format);
                        },
                        [](const SessionCommand::Import& c) -> base::Result<void> {
                          return handlers::handle_session_import(c.input);
                        },
                        [](const SessionCommand::Diagnostics& c) -> base::Result<void> {
                          auto id = NUVEX_TRY(target(c.identifier));
                          if (!id) return {};
                          std::optional<std::string> output;
                          if (c.output) output = c.output->string();
                          return handlers::handle_diagnostics(*id, output);
                        },
                        [](const SessionCommand::Rename& c) -> base::Result<void> {
                          std::optional<std::string> id = c.session_id;
                          if (!id) {
                            id = NUVEX_TRY(target(std::nullopt));
                            if (!id) return {};
                          }
                          return handlers::handle_session_rename(*id, c.new_name);
                        },
                    },
                    command.value);
}

}  // namespace nuvex::cli
