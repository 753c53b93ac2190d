#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

// The declarative command tree. A program describes its commands and their
// arguments once, as plain aggregates (designated initialisers read well),
// and the same table drives parsing, help, usage errors and the completion
// scripts. Nothing here does work at static initialisation: a tree is built
// when the program asks for it, and building it only fills vectors.
//
//   Command serve{.name = "serve",
//                 .about = "Serve over HTTP",
//                 .args = {Arg{.id = "port", .long_name = "port", .value_name = "PORT",
//                              .help = "Port to bind", .default_value = "3284",
//                              .parser = ValueParser::u16()},
//                          Arg{.id = "tls", .long_name = "tls", .help = "Serve TLS",
//                              .action = ArgAction::Flag}}};
//
// Designated initialisers must follow the members' declaration order.
namespace nuvex::cmdline {

// What an argument does each time it occurs.
enum class ArgAction {
  Set,     // takes value(s); a second occurrence is a usage error
  Append,  // takes value(s); every occurrence adds to the list
  Flag,    // no value; true when present
  Count,   // no value; counts occurrences (-vvv)
};

// How many values one occurrence of an option takes. {1, 1} is the usual
// option; {1, unbounded} takes every following argument up to the next one
// that looks like an option.
struct NumArgs {
  static constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();
  std::size_t min = 1;
  std::size_t max = 1;
};

// Converts and checks one value. Text values must be valid UTF-8; path
// values take any bytes (the operating system's strings). Unsigned values
// are decimal, an optional leading "+" allowed, and must lie in [min, max].
// A custom step runs last (after the UTF-8 check for text) and returns
// either the value to store or the message shown after "invalid value".
struct ValueParser {
  enum class Kind { Text, Path, Unsigned };
  using Custom = std::function<base::Expected<std::string, std::string>(std::string_view)>;

  Kind kind = Kind::Text;
  std::uint64_t min = 0;
  std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  Custom custom{};

  static ValueParser text() { return {}; }
  static ValueParser path() { return {.kind = Kind::Path}; }
  static ValueParser range(std::uint64_t lo, std::uint64_t hi) {
    return {.kind = Kind::Unsigned, .min = lo, .max = hi};
  }
  static ValueParser u16() { return range(0, std::numeric_limits<std::uint16_t>::max()); }
  static ValueParser u32() { return range(0, std::numeric_limits<std::uint32_t>::max()); }
  static ValueParser u64() { return range(0, std::numeric_limits<std::uint64_t>::max()); }
  static ValueParser with(Custom fn) { return {.custom = std::move(fn)}; }
};

// One allowed value of an argument. A value typed as one of the hidden
// `aliases` is stored under `name`.
struct PossibleValue {
  std::string name{};
  std::string help{};
  std::vector<std::string> aliases{};
  bool hidden = false;
};

// One option or positional argument. An argument with neither `long_name`
// nor `short_name` is positional; positionals are filled in the order they
// are declared. Names are given without their dashes.
struct Arg {
  std::string id{};                         // key in the matches, conflict lists and groups
  std::string long_name{};                  // "session-id" for --session-id
  char short_name = 0;                      // 'n' for -n
  std::vector<std::string> long_aliases{};  // hidden extra spellings: "id" for --id
  std::vector<char> short_aliases{};        // hidden extra short spellings
  std::string value_name{};                 // "<VALUE>" in help; defaults to the id upper-cased
  std::string help{};                       // shown by -h (and by --help when long_help is empty)
  std::string long_help{};                  // shown by --help
  ArgAction action = ArgAction::Set;
  NumArgs num_args{};        // values per occurrence (ignored for Flag and Count)
  char value_delimiter = 0;  // when set, each value is split at this character
  std::optional<std::string> default_value{};
  std::vector<PossibleValue> possible_values{};
  ValueParser parser{};
  bool required = false;
  bool hidden = false;                        // accepted, but neither in help nor in completions
  bool trailing = false;                      // positional: once it starts, every later word is its value
  std::vector<std::string> conflicts_with{};  // argument or group ids
  std::vector<std::string> requires_{};       // argument ids that must be present too
};

// A named set of arguments. With `multiple` false at most one member may be
// given; `required` asks for at least one.
struct ArgGroup {
  std::string id{};
  std::vector<std::string> members{};
  bool multiple = true;
  bool required = false;
};

// One command of the tree. The root's `name` is the program's name and its
// `version`, when set, gives it -V/--version. Every command gets -h/--help,
// and every command with subcommands a `help` subcommand, without declaring
// them.
struct Command {
  std::string name{};
  std::string about{};       // one line, shown by -h and in the parent's command list
  std::string long_about{};  // shown by --help when set
  std::string version{};
  std::vector<std::string> aliases{};         // listed as "[aliases: ...]"
  std::vector<std::string> hidden_aliases{};  // accepted, not listed
  bool hidden = false;                        // accepted, not listed in help nor completions
  // A subcommand must be given. Given with no arguments at all, the command
  // shows its help on standard error (status 2); otherwise a missing
  // subcommand is a usage error.
  bool subcommand_required = false;
  std::vector<Arg> args{};
  std::vector<ArgGroup> groups{};
  std::vector<Command> subcommands{};

  // Lookups by id or by any spelling; nullptr when absent.
  const Arg* find_arg(std::string_view id) const;
  const Command* find_subcommand(std::string_view name_or_alias) const;
};

}  // namespace nuvex::cmdline
