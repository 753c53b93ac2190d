#include "cli/session_subcommand.hpp"

#include <optional>
#include <string>

#include "base/overloaded.hpp"
#include "cli/commands/session/session_command.hpp"
#include "cli/session_id.hpp"
#include "cli/session_picker.hpp"

namespace nuvex::cli {

namespace {

namespace handlers = commands::session;

// The session an export, diagnostics or rename works on. Without an
// identifier the user picks one; a picker that gives none (no terminal, no
// sessions, cancelled) fails the command, as it does for a removal.
base::Result<std::string> target(const std::optional<Identifier>& identifier) {
  if (identifier) return lookup_session_id(*identifier);
  return handlers::prompt_interactive_session_selection();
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
                          const std::string id = NUVEX_TRY(target(c.identifier));
                          return handlers::handle_session_export(id, c.output, c.format);
                        },
                        [](const SessionCommand::Import& c) -> base::Result<void> {
                          return handlers::handle_session_import(c.input);
                        },
                        [](const SessionCommand::Diagnostics& c) -> base::Result<void> {
                          const std::string id = NUVEX_TRY(target(c.identifier));
                          std::optional<std::string> output;
                          if (c.output) output = c.output->string();
                          return handlers::handle_diagnostics(id, output);
                        },
                        [](const SessionCommand::Rename& c) -> base::Result<void> {
                          const std::string id = c.session_id ? *c.session_id : NUVEX_TRY(target(std::nullopt));
                          return handlers::handle_session_rename(id, c.new_name);
                        },
                    },
                    command.value);
}

}  // namespace nuvex::cli
