#include "term/choice_list.hpp"

#include <utf8proc.h>

#include <algorithm>

#include "base/utf8.hpp"

namespace nuvex::term {

std::string fold_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto cp = base::decode_code_point(text, i);
    if (cp.valid) {
      base::append_code_point(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp.value))));
    } else {
      out += text.substr(i, cp.size);
    }
    i += cp.size;
  }
  return out;
}

ChoiceList::ChoiceList(std::vector<Choice> rows, ChoiceListOptions options)
    : rows_(std::move(rows)), options_(options), ticked_(rows_.size(), false) {
  if (options_.filter) {
    folded_labels_.reserve(rows_.size());
    for (const auto& row : rows_) folded_labels_.push_back(fold_case(row.label));
  }
  refilter();
}

void ChoiceList::focus_value(std::string_view value) {
  auto it = std::find_if(rows_.begin(), rows_.end(), [&](const Choice& c) { return c.value == value; });
  if (it != rows_.end()) focus_index(static_cast<std::size_t>(it - rows_.begin()));
}

void ChoiceList::focus_index(std::size_t row) {
  auto it = std::find(matches_.begin(), matches_.end(), std::min(row, rows_.empty() ? 0 : rows_.size() - 1));
  if (it != matches_.end()) position_ = static_cast<std::size_t>(it - matches_.begin());
}

void ChoiceList::tick_values(const std::vector<std::string>& values) {
  for (std::size_t i = 0; i < rows_.size(); ++i)
    if (std::find(values.begin(), values.end(), rows_[i].value) != values.end()) ticked_[i] = true;
}

std::optional<std::size_t> ChoiceList::focused() const {
  if (matches_.empty()) return std::nullopt;
  return matches_[position_];
}

std::vector<std::string> ChoiceList::ticked_values() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < rows_.size(); ++i)
    if (ticked_[i]) out.push_back(rows_[i].value);
  return out;
}

void ChoiceList::refilter() {
  // The focused row keeps the focus while the filter lets it through.
  std::optional<std::size_t> was = focused();
  matches_.clear();
  const std::string needle = fold_case(filter_);
  for (std::size_t i = 0; i < rows_.size(); ++i)
    if (needle.empty() || folded_labels_[i].find(needle) != std::string::npos) matches_.push_back(i);
  position_ = 0;
  top_ = 0;
  if (was) focus_index(*was);
}

bool ChoiceList::move(int step) {
  if (matches_.empty()) return false;
  if (step < 0 && position_ > 0) {
    --position_;
    return true;
  }
  if (step > 0 && position_ + 1 < matches_.size()) {
    ++position_;
    return true;
  }
  return false;
}

ChoiceList::Outcome ChoiceList::handle(const Key& key) {
  const bool had_message = !message_.empty();
  message_.clear();
  auto changed = [&](bool did) { return did || had_message ? Outcome::Changed : Outcome::Unchanged; };
  if (key.code == KeyCode::Char && key.modifiers == mods::Ctrl && key.ch == U'c') return Outcome::Cancel;

  const bool plain = key.modifiers == mods::None || key.modifiers == mods::Shift;
  const bool ctrl = key.modifiers == mods::Ctrl;
  if (key.code == KeyCode::Enter) {
    if (!options_.multiple) return matches_.empty() ? changed(false) : Outcome::Submit;
    if (options_.required && std::find(ticked_.begin(), ticked_.end(), true) == ticked_.end()) {
      message_ = "Please select at least one option";
      return Outcome::Changed;
    }
    return Outcome::Submit;
  }
  if (key.code == KeyCode::Up || (key.code == KeyCode::Char && ctrl && key.ch == U'p') ||
      (!options_.filter && key.code == KeyCode::Char && plain && key.ch == U'k'))
    return changed(move(-1));
  if (key.code == KeyCode::Down || (key.code == KeyCode::Char && ctrl && key.ch == U'n') ||
      (!options_.filter && key.code == KeyCode::Char && plain && key.ch == U'j'))
    return changed(move(1));
  if (options_.multiple && key.code == KeyCode::Char && plain && key.ch == U' ') {
    auto row = focused();
    if (!row) return changed(false);
    ticked_[*row] = !ticked_[*row];
    return Outcome::Changed;
  }
  if (!options_.filter) return changed(false);
  if (key.code == KeyCode::Backspace && !filter_.empty()) {
    std::size_t i = filter_.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(filter_[i]) & 0xC0) == 0x80) --i;
    filter_.erase(i);
    refilter();
    return Outcome::Changed;
  }
  if (key.code == KeyCode::Char && plain && key.ch >= 0x20 && key.ch != 0x7f) {
    base::append_code_point(filter_, key.ch);
    refilter();
    return Outcome::Changed;
  }
  if (key.code == KeyCode::Paste) {
    // One line of it: a filter is no place for line breaks.
    for (char c : key.text.substr(0, key.text.find_first_of("\r\n")))
      if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) filter_ += c;
    refilter();
    return Outcome::Changed;
  }
  return changed(false);
}

ChoiceList::Window ChoiceList::window(std::size_t room) {
  std::size_t height = std::max<std::size_t>(room, 1);
  if (options_.max_rows > 0) height = std::min(height, options_.max_rows);
  height = std::min(height, matches_.size());
  if (height == 0) return {0, 0};
  if (position_ < top_) top_ = position_;
  if (position_ >= top_ + height) top_ = position_ + 1 - height;
  top_ = std::min(top_, matches_.size() - height);
  return {top_, height};
}

}  // namespace nuvex::term
