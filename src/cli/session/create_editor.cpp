#include <memory>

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
  // A background load that ends while the prompt waits is reported at once,
  // so that the loading line is answered without a key press.
  auto failed = std::make_shared<bool>(false);
  editor->set_notice_hooks(
      [this, failed] { return !*failed && extensions_task_ && extensions_task_->is_finished(); },
      [this, failed] {
        auto loaded = ensure_extensions_loaded(true);
        if (loaded) return;
        // The loop ends with a failed load before its next read: hand the
        // error back to it as a load that has finished with it.
        *failed = true;
        extensions_task_ = ExtensionsTask::spawn(
            [error = std::move(loaded).error()](const base::CancellationToken&) -> ExtensionsTask::Output {
              return std::unexpected(error);
            });
      });
  return editor;
}

}  // namespace nuvex::cli
