#include "cli/session/input.hpp"

#include <memory>

#include "base/utf8.hpp"
#include "cli/session/ctrl_c_handler.hpp"
#include "cli/session/newline_key.hpp"
#include "cli/session/paste.hpp"
#include "cli/session/prompt_editor_input.hpp"
#include "store/config/config.hpp"

namespace nuvex::cli {

namespace {

// The configured prompt editor when it should take this input: set, not
// empty, and not switched off by NUVEX_PROMPT_EDITOR_ALWAYS.
std::optional<std::string> prompt_editor_for_every_input() {
  const auto& config = config::Config::global();
  auto command = config.get_param<std::string>("NUVEX_PROMPT_EDITOR");
  if (!command || command->empty()) return std::nullopt;
  auto always = config.get_param<bool>("NUVEX_PROMPT_EDITOR_ALWAYS");
  if (always && !*always) return std::nullopt;
  return std::move(*command);
}

void bind_keys(term::LineEditor& editor, const CompletionCacheHandle& cache, const PasteStateHandle& pastes) {
  PasteCaptureHandler capture(pastes);
  editor.set_event_hook(capture);
  editor.set_paste_hook([capture](std::string_view pasted) { return capture.on_paste(pasted); });
  editor.bind(term::Key::of(term::KeyCode::Enter), PasteAwareEnterHandler(pastes));
  editor.bind(term::Key::ctrl('m'), PasteAwareEnterHandler(pastes));
  editor.bind(term::Key::ctrl(get_newline_key()),
              [](const term::Key&, const term::EditorContext&) { return term::KeyAction::insert("\n"); });
  editor.bind(term::Key::ctrl('c'), CtrlCHandler(cache));
}

}  // namespace

base::Result<InputResult> get_input(term::LineEditor& editor, const CompletionCacheHandle& cache,
                                    const std::optional<std::vector<std::string>>& conversation_texts) {
  if (auto command = prompt_editor_for_every_input()) {
    auto text = NUVEX_TRY(read_prompt_editor(*command, conversation_texts.value_or(std::vector<std::string>{})));
    if (!base::trim_white_space(text).empty()) {
      editor.history().add(text);
      // Never a command: the editor is for composing messages.
      return input::Message{std::move(text)};
    }
  }

  if (!editor.has_completer()) return base::fail("Editor helper not set");
  auto pastes = std::make_shared<PasteState>();
  bind_keys(editor, cache, pastes);

  auto read = NUVEX_TRY(editor.read_line("> "));
  if (read.status != term::ReadStatus::Line) return input::Exit{};

  std::string line = pastes->expand(std::move(read.line));
  if (!base::trim_white_space(line).empty()) editor.history().add(line);
  return classify_line(line);
}

}  // namespace nuvex::cli
