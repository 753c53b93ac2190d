#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmdline/command.hpp"

// Shared by parsing, help and completion: the automatic entries every tree
// gets (-h/--help, -V/--version on a versioned root, the `help`
// subcommand) and the spellings of an argument as messages show it.
namespace nuvex::cmdline::detail {

inline constexpr std::string_view help_id = "help";
inline constexpr std::string_view version_id = "version";

bool is_positional(const Arg& arg);
// True when the command declares an argument spelt --<name> or -<c> itself,
// which then wins over the automatic entry.
bool declares_long(const Command& cmd, std::string_view name);
bool declares_short(const Command& cmd, char c);
bool has_auto_help_subcommand(const Command& cmd);
bool has_auto_version(const Command& cmd, bool is_root);
// True when --help shows more than -h (a long about or a long help text).
bool has_long_texts(const Command& cmd);

// The automatic entries as ordinary table rows, for help and completion.
Arg help_arg(const Command& cmd, bool long_layout);
Arg version_arg();
Command help_subcommand();

// The visible options (automatic ones last), positionals, and subcommands
// (the automatic `help` last) in declaration order.
std::vector<Arg> visible_options(const Command& cmd, bool is_root, bool long_layout);
std::vector<const Arg*> visible_positionals(const Command& cmd);
std::vector<Command> visible_subcommands(const Command& cmd);

std::string value_name(const Arg& arg);
bool takes_value(const Arg& arg);
bool multiple_values(const Arg& arg);
// "--name <NAME>", "-v", "<FILE>", "--files <FILE>...", "[RANGE]" (optional positional in usage).
std::string display(const Arg& arg);
std::string positional_usage(const Arg& arg);

// Levenshtein distance for "a similar ... exists" tips.
std::size_t edit_distance(std::string_view a, std::string_view b);

// SGR styling for headings and literals; plain text when `styled` is false.
std::string heading(std::string_view text, bool styled);
std::string literal(std::string_view text, bool styled);

}  // namespace nuvex::cmdline::detail
