#pragma once

// A `configure::Prompter` that answers from a script, so dialogs run in
// process. Answers are taken in order; each names a piece of the prompt it
// expects, and a dialog asking anything else gets an error naming the prompt
// it showed (the test then fails on the dialog's result and on `unused()`).
// Everything shown is recorded in `shown`, lists with their rows and
// options, so tests can check texts, order and boundaries.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "cli/commands/configure/prompter.hpp"
#include "term/widgets.hpp"

namespace nuvex::testing {

class ScriptedPrompter : public cli::configure::Prompter {
 public:
  struct Cancel {};  // the user pressed Ctrl-C
  using Answer = std::variant<std::string, std::vector<std::string>, bool, Cancel>;

  struct Shown {
    std::string kind;  // "intro", "outro", "log:info" … "select", "multiselect", "input", "password",
                       // "confirm", "spinner", "spinner stop", "clear", "refused"
    std::string text;  // the prompt or the text shown
    std::vector<cli::configure::SelectItem> items;
    cli::configure::SelectOptions select;
    cli::configure::MultiSelectOptions multiselect;
    cli::configure::InputOptions input;
    bool initial = false;  // a confirm's initial answer
  };

  // The next answer goes to a prompt holding `prompt_part`.
  ScriptedPrompter& then(std::string prompt_part, Answer answer) {
    script_.push_back({std::move(prompt_part), std::move(answer)});
    return *this;
  }

  std::vector<Shown> shown;

  // Answers the script still holds.
  std::size_t unused() const { return script_.size() - next_; }
  // Every text shown of one kind, in order.
  std::vector<std::string> texts(std::string_view kind) const {
    std::vector<std::string> out;
    for (const auto& s : shown)
      if (s.kind == kind) out.push_back(s.text);
    return out;
  }
  // The last list shown for a prompt holding `prompt_part`.
  const Shown* last(std::string_view prompt_part) const {
    for (auto it = shown.rbegin(); it != shown.rend(); ++it)
      if (it->text.find(prompt_part) != std::string::npos) return &*it;
    return nullptr;
  }

  base::Result<void> intro(std::string_view title) override { return record("intro", title); }
  base::Result<void> outro(std::string_view text) override { return record("outro", text); }
  base::Result<void> log(cli::configure::LogKind kind, std::string_view text) override {
    static constexpr const char* kKinds[] = {"log:info", "log:success", "log:warning", "log:error", "log:step"};
    return record(kKinds[static_cast<int>(kind)], text);
  }

  base::Result<std::string> select(std::string_view prompt, const std::vector<cli::configure::SelectItem>& items,
                                   const cli::configure::SelectOptions& options) override {
    push("select", prompt).items = items;
    shown.back().select = options;
    auto value = NUVEX_TRY(take<std::string>(prompt));
    for (const auto& item : items)
      if (item.value == value) return value;
    return base::fail("scripted answer '" + value + "' is no row of '" + std::string(prompt) + "'");
  }

  base::Result<std::vector<std::string>> multiselect(std::string_view prompt,
                                                     const std::vector<cli::configure::SelectItem>& items,
                                                     const cli::configure::MultiSelectOptions& options) override {
    push("multiselect", prompt).items = items;
    shown.back().multiselect = options;
    auto values = NUVEX_TRY(take<std::vector<std::string>>(prompt));
    std::vector<std::string> chosen;  // in the order of the rows, as the widget returns them
    for (const auto& item : items)
      for (const auto& v : values)
        if (v == item.value) chosen.push_back(v);
    if (chosen.size() != values.size())
      return base::fail("scripted answer names no row of '" + std::string(prompt) + "'");
    return chosen;
  }

  // A refused answer is recorded as "refused" with the validator's message,
  // and the same prompt takes the script's next answer, as the terminal asks
  // again.
  base::Result<std::string> input(std::string_view prompt, const cli::configure::InputOptions& options) override {
    push("input", prompt).input = options;
    for (;;) {
      auto text = NUVEX_TRY(take<std::string>(prompt));
      if (text.empty() && options.default_value) text = *options.default_value;
      std::optional<std::string> refusal;
      if (text.empty() && options.required) refusal = "Input required";
      if (!refusal && options.validate) refusal = options.validate(text);
      if (!refusal) return text;
      push("refused", *refusal);
    }
  }

  base::Result<std::string> password(std::string_view prompt, const cli::configure::PasswordOptions& options) override {
    push("password", prompt);
    for (;;) {
      auto text = NUVEX_TRY(take<std::string>(prompt));
      auto refusal = options.validate ? options.validate(text) : std::nullopt;
      if (!refusal) return text;
      push("refused", *refusal);
    }
  }

  base::Result<bool> confirm(std::string_view prompt, bool initial) override {
    push("confirm", prompt).initial = initial;
    return take<bool>(prompt);
  }

  std::unique_ptr<cli::configure::PromptSpinner> spinner(std::string_view text) override {
    push("spinner", text);
    return std::make_unique<Spinner>(*this);
  }

  base::Result<void> clear_screen() override { return record("clear", ""); }

 private:
  struct Spinner : cli::configure::PromptSpinner {
    explicit Spinner(ScriptedPrompter& owner) : owner(owner) {}
    void stop(std::string_view text) override { owner.push("spinner stop", text); }
    ScriptedPrompter& owner;
  };

  Shown& push(const char* kind, std::string_view text) {
    auto& s = shown.emplace_back();
    s.kind = kind;
    s.text = text;
    return s;
  }
  base::Result<void> record(const char* kind, std::string_view text) {
    push(kind, text);
    return {};
  }

  template <typename T>
  base::Result<T> take(std::string_view prompt) {
    if (next_ >= script_.size()) return base::fail("no scripted answer for '" + std::string(prompt) + "'");
    auto& [part, answer] = script_[next_];
    if (prompt.find(part) == std::string_view::npos)
      return base::fail("scripted answer for '" + part + "' but the dialog asked '" + std::string(prompt) + "'");
    ++next_;
    if (std::holds_alternative<Cancel>(answer))
      return std::unexpected(base::Error::of(term::WidgetError{term::WidgetError::Kind::Interrupted}, "interrupted"));
    if (!std::holds_alternative<T>(answer))
      return base::fail("scripted answer of the wrong kind for '" + std::string(prompt) + "'");
    return std::get<T>(answer);
  }

  std::vector<std::pair<std::string, Answer>> script_;
  std::size_t next_ = 0;
};

}  // namespace nuvex::testing
