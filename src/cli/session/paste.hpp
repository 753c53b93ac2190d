#pragma once

// Pastes at the prompt. A paste of several lines, or of more than 200
// characters, shows as a short placeholder "[paste #N: L lines]" while the
// line is edited; the text it stands for is put back in when the line is
// read. Shorter pastes go in as typed.
//
// Threading: one `PasteState` belongs to one read of the input thread; its
// lock only guards against a handler running while the reader expands.

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "term/line_editor.hpp"

namespace nuvex::cli {

struct RecordedPaste {
  std::string placeholder;
  std::string text;
};

// The pastes recorded during one read.
class PasteState {
 public:
  // Records `text` and returns the placeholder that stands for it.
  std::string record(std::string_view text, std::size_t lines);
  // `line` with every recorded placeholder put back (see expand_pastes).
  std::string expand(std::string line) const;

 private:
  mutable std::shared_mutex lock_;
  std::vector<RecordedPaste> pastes_;
};

using PasteStateHandle = std::shared_ptr<PasteState>;

inline constexpr std::size_t kPasteInlineLimit = 200;

// `line` with every recorded placeholder replaced by its text: left to
// right, the placeholder that occurs first wins (the one recorded first on a
// tie), and inserted text is not looked at again.
std::string expand_pastes(std::string_view line, const std::vector<RecordedPaste>& pastes);

// Sees every key; a paste that is too long to show is recorded and stands
// in the line as its placeholder. Every other key keeps the editor's own
// action.
class PasteCaptureHandler {
 public:
  explicit PasteCaptureHandler(PasteStateHandle state) : state_(std::move(state)) {}
  term::KeyAction operator()(const term::Key& key, const term::EditorContext& context) const;
  // What a paste inserts: `pasted` itself, or the placeholder it is recorded under.
  std::string on_paste(std::string_view pasted) const;

 private:
  PasteStateHandle state_;
};

// Enter submits the whole input as it is, wherever the cursor is and however
// many lines it has.
class PasteAwareEnterHandler {
 public:
  explicit PasteAwareEnterHandler(PasteStateHandle state) : state_(std::move(state)) {}
  term::KeyAction operator()(const term::Key& key, const term::EditorContext& context) const;

 private:
  PasteStateHandle state_;
};

}  // namespace nuvex::cli
