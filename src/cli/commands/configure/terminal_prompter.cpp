#include "cli/commands/configure/prompter.hpp"
#include "term/widgets.hpp"

namespace nuvex::cli::configure {

namespace {

class TerminalSpinner final : public PromptSpinner {
 public:
  explicit TerminalSpinner(std::string_view text) : spinner_(text) {}
  void stop(std::string_view text) override { spinner_.stop(text); }

 private:
  term::StatusSpinner spinner_;
};

std::vector<term::Choice> choices(const std::vector<SelectItem>& items) {
  std::vector<term::Choice> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back({item.value, item.label, item.hint});
  return out;
}

term::NoteKind note_kind(LogKind kind) {
  switch (kind) {
    case LogKind::Info: return term::NoteKind::Info;
    case LogKind::Success: return term::NoteKind::Success;
    case LogKind::Warning: return term::NoteKind::Warning;
    case LogKind::Error: return term::NoteKind::Error;
    case LogKind::Step: return term::NoteKind::Step;
  }
  return term::NoteKind::Info;
}

class TerminalPrompter final : public Prompter {
 public:
  base::Result<void> intro(std::string_view title) override { return term::intro(title); }
  base::Result<void> outro(std::string_view text) override { return term::outro(text); }
  base::Result<void> log(LogKind kind, std::string_view text) override { return term::note(note_kind(kind), text); }

  base::Result<std::string> select(std::string_view prompt, const std::vector<SelectItem>& items,
                                   const SelectOptions& options) override {
    return term::select(prompt, choices(items), term::SelectOptions{options.initial, options.filter, options.max_rows});
  }

  base::Result<std::vector<std::string>> multiselect(std::string_view prompt, const std::vector<SelectItem>& items,
                                                     const MultiSelectOptions& options) override {
    return term::multiselect(
        prompt, choices(items),
        term::MultiSelectOptions{options.initial, options.required, options.filter, options.max_rows});
  }

  base::Result<std::string> input(std::string_view prompt, const InputOptions& options) override {
    term::TextInputOptions field;
    field.placeholder = options.placeholder;
    field.default_value = options.default_value;
    field.required = options.required;
    field.validate = options.validate;
    return term::text_input(prompt, field);
  }

  // Empty is an answer here: the dialogs decide what an empty secret means.
  base::Result<std::string> password(std::string_view prompt, const PasswordOptions& options) override {
    term::TextInputOptions field;
    field.required = false;
    field.validate = options.validate;
    field.mask = options.mask.empty() ? std::string("\u25aa") : options.mask;
    return term::text_input(prompt, field);
  }

  base::Result<bool> confirm(std::string_view prompt, bool initial) override { return term::confirm(prompt, initial); }

  std::unique_ptr<PromptSpinner> spinner(std::string_view text) override {
    return std::make_unique<TerminalSpinner>(text);
  }

  base::Result<void> clear_screen() override { return term::clear_screen(); }
};

}  // namespace

Prompter& terminal_prompter() {
  static TerminalPrompter prompter;
  return prompter;
}

}  // namespace nuvex::cli::configure
