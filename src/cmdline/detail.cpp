#include "cmdline/detail.hpp"

#include <algorithm>

namespace nuvex::cmdline::detail {

bool is_positional(const Arg& arg) { return arg.long_name.empty() && arg.short_name == 0; }

bool declares_long(const Command& cmd, std::string_view name) {
  return std::ranges::any_of(cmd.args, [&](const Arg& a) {
    return a.long_name == name || std::ranges::find(a.long_aliases, name) != a.long_aliases.end();
  });
}

bool declares_short(const Command& cmd, char c) {
  return std::ranges::any_of(cmd.args, [&](const Arg& a) {
    return a.short_name == c || std::ranges::find(a.short_aliases, c) != a.short_aliases.end();
  });
}

bool has_auto_help_subcommand(const Command& cmd) {
  return !cmd.subcommands.empty() && cmd.find_subcommand("help") == nullptr;
}

bool has_auto_version(const Command& cmd, bool is_root) {
  return is_root && !cmd.version.empty() && !declares_long(cmd, "version");
}

bool has_long_texts(const Command& cmd) {
  if (!cmd.long_about.empty()) return true;
  return std::ranges::any_of(cmd.args, [](const Arg& a) { return !a.hidden && !a.long_help.empty(); });
}

Arg help_arg(const Command& cmd, bool long_layout) {
  std::string text = "Print help";
  if (has_long_texts(cmd)) text += long_layout ? " (see a summary with '-h')" : " (see more with '--help')";
  return Arg{.id = std::string(help_id),
             .long_name = declares_long(cmd, "help") ? "" : "help",
             .short_name = declares_short(cmd, 'h') ? '\0' : 'h',
             .help = std::move(text),
             .action = ArgAction::Flag};
}

Arg version_arg() {
  return Arg{.id = std::string(version_id),
             .long_name = "version",
             .short_name = 'V',
             .help = "Print version",
             .action = ArgAction::Flag};
}

Command help_subcommand() {
  return Command{.name = "help",
                 .about = "Print this message or the help of the given subcommand(s)",
                 .args = {Arg{.id = "subcommand",
                              .value_name = "COMMAND",
                              .help = "Print help for the subcommand(s)",
                              .action = ArgAction::Append,
                              .num_args = {0, NumArgs::unbounded}}}};
}

std::vector<Arg> visible_options(const Command& cmd, bool is_root, bool long_layout) {
  std::vector<Arg> out;
  for (const auto& a : cmd.args)
    if (!a.hidden && !is_positional(a)) out.push_back(a);
  Arg h = help_arg(cmd, long_layout);
  if (!h.long_name.empty() || h.short_name != 0) out.push_back(std::move(h));
  if (has_auto_version(cmd, is_root)) {
    Arg v = version_arg();
    if (declares_short(cmd, 'V')) v.short_name = 0;
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<const Arg*> visible_positionals(const Command& cmd) {
  std::vector<const Arg*> out;
  for (const auto& a : cmd.args)
    if (!a.hidden && is_positional(a)) out.push_back(&a);
  return out;
}

std::vector<Command> visible_subcommands(const Command& cmd) {
  std::vector<Command> out;
  for (const auto& s : cmd.subcommands)
    if (!s.hidden) out.push_back(Command{.name = s.name, .about = s.about, .aliases = s.aliases});
  if (has_auto_help_subcommand(cmd)) out.push_back(help_subcommand());
  return out;
}

std::string value_name(const Arg& arg) {
  if (!arg.value_name.empty()) return arg.value_name;
  std::string out;
  for (char c : arg.id) out.push_back(c == '-' ? '_' : static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
  return out;
}

bool takes_value(const Arg& arg) { return arg.action == ArgAction::Set || arg.action == ArgAction::Append; }

bool multiple_values(const Arg& arg) { return takes_value(arg) && arg.num_args.max > 1; }

std::string display(const Arg& arg) {
  if (is_positional(arg)) return "<" + value_name(arg) + ">" + (multiple_values(arg) ? "..." : "");
  std::string out = !arg.long_name.empty() ? "--" + arg.long_name : std::string("-") + arg.short_name;
  if (takes_value(arg)) {
    out += " <" + value_name(arg) + ">";
    if (multiple_values(arg)) out += "...";
  }
  return out;
}

std::string positional_usage(const Arg& arg) {
  std::string name = value_name(arg);
  std::string out = arg.required ? "<" + name + ">" : "[" + name + "]";
  if (multiple_values(arg)) out += "...";
  return out;
}

std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

std::string heading(std::string_view text, bool styled) {
  if (!styled) return std::string(text);
  return "\x1b[1m\x1b[4m" + std::string(text) + "\x1b[0m";
}

std::string literal(std::string_view text, bool styled) {
  if (!styled) return std::string(text);
  return "\x1b[1m" + std::string(text) + "\x1b[0m";
}

}  // namespace nuvex::cmdline::detail
