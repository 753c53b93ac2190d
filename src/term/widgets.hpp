#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

// Prompt widgets drawn on standard error: a choice list and a yes/no
// question. Both read keys from a terminal in raw mode.
//
// Threading: a widget runs on the caller's thread and blocks it until the
// user answers; only one widget or line editor reads the terminal at a time,
// and other threads should not write to standard error meanwhile.
namespace nuvex::term {

// The typed cause carried by a widget's failure (`error.find<WidgetError>()`).
struct WidgetError {
  enum class Kind : std::uint8_t {
    Interrupted,   // the user pressed Ctrl-C: "interrupted"
    NotATerminal,  // the input is not a terminal: "not a terminal"
    Io,            // reading or writing the terminal failed, or the input ended
  };
  Kind kind;
};

// Whether `error` is the user abandoning a widget with Ctrl-C.
bool is_interrupted(const base::Error& error);

struct WidgetIo {
  int input_fd = STDIN_FILENO;
  int output_fd = STDERR_FILENO;
};

// Shows `prompt` and the items, one of them highlighted (`initial` at
// first); Up/Down or k/j move, Enter chooses. Returns the chosen index. A
// list taller than the window scrolls.
base::Result<std::size_t> select(std::string_view prompt, const std::vector<std::string>& items,
                                 std::size_t initial = 0, WidgetIo io = {});
// The same with a key per item (0 for none): typing an item's key, in
// either case, chooses it at once; the keys are shown before the labels.
// Keys that move the highlight (j, k) are not to be given.
base::Result<std::size_t> select(std::string_view prompt, const std::vector<std::string>& items,
                                 const std::vector<char32_t>& keys, std::size_t initial = 0, WidgetIo io = {});

// Asks `prompt` with "(Y/n)" or "(y/N)"; y or n answer, Enter takes the
// default.
base::Result<bool> confirm(std::string_view prompt, bool default_yes, WidgetIo io = {});

}  // namespace nuvex::term
