#include "cli/session/ctrl_c_handler.hpp"

#include <mutex>

namespace nuvex::cli {

term::KeyAction CtrlCHandler::operator()(const term::Key&, const term::EditorContext& context) const {
  return cache_->write([&](CompletionCache& cache) {
    HintState& state = cache.hint_state;
    if (!context.line.empty()) {
      state = HintState::Normal;
      return term::KeyAction::clear_all();
    }
    if (state != HintState::ExitArmed) {
      state = HintState::ExitArmed;
      return term::KeyAction::repaint();
    }
    return term::KeyAction::interrupt();
  });
}

}  // namespace nuvex::cli
