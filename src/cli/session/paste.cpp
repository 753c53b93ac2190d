#include "cli/session/paste.hpp"

#include <mutex>
#include <shared_mutex>

#include "base/utf8.hpp"

namespace nuvex::cli {

namespace {

// Lines as a reader counts them: a final line feed ends the last line
// rather than starting another.
std::size_t count_lines(std::string_view text) {
  std::size_t lines = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && i + 1 < text.size()) ++lines;
  }
  return lines;
}

}  // namespace

std::string expand_pastes(std::string_view line, const std::vector<RecordedPaste>& pastes) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t best_at = std::string_view::npos;
    const RecordedPaste* best = nullptr;
    for (const auto& paste : pastes) {
      if (paste.placeholder.empty()) continue;
      auto at = line.find(paste.placeholder, pos);
      if (at < best_at) {
        best_at = at;
        best = &paste;
      }
    }
    if (!best) break;
    out.append(line.substr(pos, best_at - pos));
    out += best->text;
    pos = best_at + best->placeholder.size();
  }
  out.append(line.substr(pos));
  return out;
}

term::KeyAction PasteCaptureHandler::operator()(const term::Key&, const term::EditorContext&) const {
  return term::KeyAction::default_action();
}

std::string PasteCaptureHandler::on_paste(std::string_view pasted) const {
  const std::size_t lines = count_lines(pasted);
  if (lines == 1 && base::count_code_points(pasted) <= kPasteInlineLimit) return std::string(pasted);
  return state_->record(pasted, lines);
}

std::string PasteState::record(std::string_view text, std::size_t lines) {
  std::unique_lock lock(lock_);
  std::string placeholder = "[paste #" + std::to_string(pastes_.size() + 1) + ": " + std::to_string(lines) + " lines]";
  pastes_.push_back({placeholder, std::string(text)});
  return placeholder;
}

std::string PasteState::expand(std::string line) const {
  std::shared_lock lock(lock_);
  return pastes_.empty() ? line : expand_pastes(line, pastes_);
}

term::KeyAction PasteAwareEnterHandler::operator()(const term::Key&, const term::EditorContext&) const {
  return term::KeyAction::accept();
}

}  // namespace nuvex::cli
