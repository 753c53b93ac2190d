#include "cli/session/prompt_editor_input.hpp"

#include <mutex>
#include <utility>

#include "cli/session/editor.hpp"

namespace nuvex::cli {

namespace {
std::mutex& reader_lock() {
  static std::mutex lock;
  return lock;
}
PromptEditorReader& reader_slot() {
  static PromptEditorReader reader;
  return reader;
}
}  // namespace

PromptEditorReader set_prompt_editor_reader(PromptEditorReader reader) {
  std::lock_guard lock(reader_lock());
  return std::exchange(reader_slot(), std::move(reader));
}

base::Result<std::string> read_prompt_editor(std::string_view command, const std::vector<std::string>& conversation) {
  PromptEditorReader reader;
  {
    std::lock_guard lock(reader_lock());
    reader = reader_slot();
  }
  if (!reader) {
    auto input = NUVEX_TRY(editor::get_editor_input(command, conversation, std::nullopt));
    return std::move(input.text);
  }
  return reader(command, conversation);
}

}  // namespace nuvex::cli
