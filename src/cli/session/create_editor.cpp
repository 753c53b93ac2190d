#include "cli/session/cli_session.hpp"
#include "cli/session/completer.hpp"
#include "cli/session/newline_key.hpp"

namespace nuvex::cli {

base::Result<std::unique_ptr<term::LineEditor>> CliSession::create_editor() {
  term::EditorOptions options;
  options.mode = edit_mode_ == term::EditMode::Vi ? term::EditMode::Vi : term::EditMode::Emacs;
  auto editor = std::make_unique<term::LineEditor>(options);
  // Key bindings are made by `get_input` before every read.
  NuvexCompleter(completion_cache_, get_newline_key()).attach(*editor);
  return editor;
}

}  // namespace nuvex::cli
