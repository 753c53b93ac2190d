#pragma once

// What `nuvex term init <shell>` prints, and the shell history a run sends
// along with its prompt.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/tree/records.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::cli::term_command {

// The shell's script with "{session_id}", then "{nuvex_bin}", then
// "{command_not_found_handler}" replaced as plain text, in that order over
// the whole script. The handler is the shell's unknown-command snippet (bash,
// zsh and nu have one) when `with_handler` is set, else nothing.
std::string render_term_init_script(Shell shell, std::string_view session_id, std::string_view nuvex_bin,
                                    bool with_handler);

// The texts of `newest_first` that are not turn context, oldest first,
// joined by line feeds; none when no message remains.
std::optional<std::string> shell_history_text(std::span<const conversation::Message> newest_first);

}  // namespace nuvex::cli::term_command
