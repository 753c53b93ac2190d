#pragma once

// The thinking indicator: a spinner with a message while the model works,
// held per thread, and the settings that decide whether reasoning text and
// random phrases are shown.
//
// Threading: each thread has its own indicator; only the thread that showed
// it can rename or hide it. The spinner animates from its own tick thread.

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace nuvex::term {
class Spinner;
}

namespace nuvex::cli::output {

class ThinkingIndicator {
 public:
  ThinkingIndicator();
  ~ThinkingIndicator();
  ThinkingIndicator(const ThinkingIndicator&) = delete;
  ThinkingIndicator& operator=(const ThinkingIndicator&) = delete;

  // Starts a spinner with a fresh message; a running one is dropped first.
  void show();
  // Stops the spinner and clears its line; nothing when none runs.
  void hide();
  bool running() const;
  void set_message(std::string message);

 private:
  std::unique_ptr<term::Spinner> spinner_;
};

// The calling thread's indicator, shown or hidden only when standard output
// is a terminal.
void show_thinking();
void hide_thinking();
void set_thinking_message(std::string_view message);
bool is_showing_thinking();

// Whether the model's reasoning text is printed: NUVEX_CLI_SHOW_THINKING set
// in the environment (any value) or true in the settings, and standard
// output a terminal.
bool should_show_thinking();

// The 208 phrases the indicator draws from, in table order.
const std::array<std::string_view, 208>& thinking_phrases();
std::string get_random_thinking_message();

}  // namespace nuvex::cli::output
