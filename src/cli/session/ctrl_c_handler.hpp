#pragma once

// Ctrl-C at the prompt: with text typed it erases all of it; on an empty
// line the first press arms the exit (the hint then asks for a second one)
// and the second press ends the read as interrupted, which leaves the
// session.

#include "cli/session/completion_cache.hpp"
#include "term/line_editor.hpp"

namespace nuvex::cli {

class CtrlCHandler {
 public:
  explicit CtrlCHandler(CompletionCacheHandle cache) : cache_(std::move(cache)) {}
  term::KeyAction operator()(const term::Key& key, const term::EditorContext& context) const;

 private:
  CompletionCacheHandle cache_;
};

}  // namespace nuvex::cli
