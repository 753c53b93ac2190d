#include "cmdline/parse.hpp"
#include "base/expected.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "cmdline/detail.hpp"
#include "cmdline/help.hpp"

namespace nuvex::cmdline {
namespace {

// Unwinds the parse with an outcome; everything below returns it up the
// stack rather than throwing.
using Step = base::Expected<void, Outcome>;

// A value as messages show it: invalid bytes replaced so the message itself
// stays valid UTF-8.
std::string shown(std::string_view raw) { return base::to_valid_utf8(raw); }

std::string sanitized_bin_name(const std::vector<std::string>& argv, const Command& root, const ParseOptions& options) {
  if (options.bin_name) return *options.bin_name;
  if (!argv.empty()) {
    std::string_view path = argv.front();
    auto slash = path.rfind('/');
    std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!file.empty() && base::is_valid_utf8(file)) return std::string(file);
  }
  return root.name;
}

base::Expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t lo, std::uint64_t hi) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(std::string("cannot parse an integer from an empty string"));
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
    if (!overflow) value = value * 10 + d;
  }
  if (overflow || value < lo || value > hi)
    return std::unexpected(shown(text) + " is not in " + std::to_string(lo) + "..=" + std::to_string(hi));
  return value;
}

class Parser {
 public:
  Parser(const Command& root, const std::vector<std::string>& argv, const ParseOptions& options)
      : root_(root), argv_(argv), options_(options), bin_(sanitized_bin_name(argv, root, options)) {}

  ParseResult run() {
    Matches m;
    std::vector<std::string> path;
    auto step = parse_command(root_, path, 1, m);
    if (!step) return std::unexpected(std::move(step.error()));
    return m;
  }

 private:
  const Command& root_;
  const std::vector<std::string>& argv_;
  const ParseOptions& options_;
  std::string bin_;

  Outcome usage_error(const std::vector<std::string>& path, const std::string& message) const {
    bool styled = options_.style_stderr;
    std::string text = (styled ? "\x1b[1m\x1b[31merror:\x1b[0m " : "error: ") + message + "\n\n" +
                       render_usage(root_, path, bin_, styled) + "\n\nFor more information, try '" +
                       detail::literal("--help", styled) + "'.\n";
    return Outcome{.status = 2, .text = std::move(text), .stream = OutputStream::Stderr};
  }

  Outcome help(const std::vector<std::string>& path, HelpKind kind, bool to_stderr = false) const {
    bool styled = to_stderr ? options_.style_stderr : options_.style_stdout;
    return Outcome{.status = to_stderr ? 2 : 0,
                   .text = render_help(root_, path, kind, bin_, styled),
                   .stream = to_stderr ? OutputStream::Stderr : OutputStream::Stdout};
  }

  // A tip naming the closest candidate, when one is close enough to be a
  // likely typo.
  static std::string similar_tip(std::string_view typed, const std::vector<std::string>& candidates,
                                 std::string_view what, std::string_view prefix) {
    std::string best;
    std::size_t best_distance = 3;
    for (const auto& c : candidates) {
      std::size_t d = detail::edit_distance(typed, c);
      if (d < best_distance) best_distance = d, best = c;
    }
    if (best.empty()) return {};
    return "\n\n  tip: a similar " + std::string(what) + " exists: '" + std::string(prefix) + best + "'";
  }

  static std::vector<std::string> visible_longs(const Command& cmd) {
    std::vector<std::string> out;
    for (const auto& a : cmd.args)
      if (!a.hidden && !a.long_name.empty()) out.push_back(a.long_name);
    return out;
  }

  static std::vector<std::string> visible_sub_names(const Command& cmd) {
    std::vector<std::string> out;
    for (const auto& s : cmd.subcommands)
      if (!s.hidden) out.push_back(s.name);
    return out;
  }

  // Checks and converts one value of `arg`, appending the result(s) to `out`.
  Step add_value(const std::vector<std::string>& path, const Arg& arg, const std::string& raw,
                 std::vector<std::string>& out) const {
    std::vector<std::string_view> pieces;
    if (arg.value_delimiter != 0) {
      std::string_view rest = raw;
      for (;;) {
        auto cut = rest.find(arg.value_delimiter);
        pieces.push_back(rest.substr(0, cut));
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
      }
    } else {
      pieces.push_back(raw);
    }
    for (std::string_view piece : pieces) {
      auto invalid = [&](const std::string& why) {
        return usage_error(path, "invalid value '" + shown(piece) + "' for '" + detail::display(arg) + "'" +
                                     (why.empty() ? "" : ": " + why));
      };
      if (arg.parser.kind != ValueParser::Kind::Path && !base::is_valid_utf8(piece))
        return std::unexpected(usage_error(path, "invalid UTF-8 was detected"));
      std::string value(piece);
      if (!arg.possible_values.empty()) {
        const PossibleValue* match = nullptr;
        for (const auto& pv : arg.possible_values)
          if (pv.name == piece || std::ranges::find(pv.aliases, piece) != pv.aliases.end()) match = &pv;
        if (match == nullptr) {
          std::vector<std::string> names;
          std::string list;
          for (const auto& pv : arg.possible_values) {
            if (pv.hidden) continue;
            names.push_back(pv.name);
            list += (list.empty() ? "" : ", ") + pv.name;
          }
          return std::unexpected(usage_error(path, "invalid value '" + shown(piece) + "' for '" + detail::display(arg) +
                                                       "'\n  [possible values: " + list + "]" +
                                                       similar_tip(piece, names, "value", "")));
        }
        value = match->name;
      }
      if (arg.parser.kind == ValueParser::Kind::Unsigned) {
        auto n = parse_unsigned(value, arg.parser.min, arg.parser.max);
        if (!n) return std::unexpected(invalid(n.error()));
        value = std::to_string(*n);
      }
      if (arg.parser.custom) {
        auto converted = arg.parser.custom(value);
        if (!converted) return std::unexpected(invalid(converted.error()));
        value = std::move(*converted);
      }
      out.push_back(std::move(value));
    }
    return {};
  }

  static bool looks_like_option(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

  // Records one occurrence of an option. `inline_value` is the text after
  // "=" or after a short name; further values come from argv at `i`.
  Step take_option(const std::vector<std::string>& path, const Arg& arg, std::string_view spelling,
                   std::optional<std::string> inline_value, std::size_t& i, Matches& m) const {
    auto& entry = m.entry(arg.id);
    bool repeatable = arg.action == ArgAction::Append || arg.action == ArgAction::Count;
    if (entry.source == ValueSource::CommandLine && !repeatable)
      return std::unexpected(
          usage_error(path, "the argument '" + detail::display(arg) + "' cannot be used multiple times"));
    if (!detail::takes_value(arg)) {
      if (inline_value)
        return std::unexpected(usage_error(path, "unexpected value '" + shown(*inline_value) + "' for '" +
                                                     std::string(spelling) + "' found; no more were expected"));
      entry.source = ValueSource::CommandLine;
      entry.count += 1;
      entry.occurrences.emplace_back();
      return {};
    }
    std::vector<std::string> values;
    std::size_t taken = 0;
    if (inline_value) {
      if (auto s = add_value(path, arg, *inline_value, values); !s) return s;
      taken = 1;
    }
    while (taken < arg.num_args.max && i < argv_.size() && (!inline_value || arg.num_args.max > 1)) {
      const std::string& next = argv_[i];
      if (looks_like_option(next) || (taken > 0 && next == "--")) break;
      if (next == "--") break;
      if (auto s = add_value(path, arg, next, values); !s) return s;
      ++i;
      ++taken;
    }
    if (taken < arg.num_args.min) {
      if (arg.num_args.min <= 1)
        return std::unexpected(
            usage_error(path, "a value is required for '" + detail::display(arg) + "' but none was supplied"));
      return std::unexpected(usage_error(path, std::to_string(arg.num_args.min) + " values required by '" +
                                                   detail::display(arg) + "'; only " + std::to_string(taken) +
                                                   (taken == 1 ? " was" : " were") + " provided"));
    }
    if (entry.source != ValueSource::CommandLine) entry.occurrences.clear();
    entry.source = ValueSource::CommandLine;
    entry.count += 1;
    entry.occurrences.push_back(std::move(values));
    return {};
  }

  static const Arg* find_long(const Command& cmd, std::string_view name) {
    for (const auto& a : cmd.args)
      if (a.long_name == name || std::ranges::find(a.long_aliases, name) != a.long_aliases.end()) return &a;
    return nullptr;
  }

  static const Arg* find_short(const Command& cmd, char c) {
    for (const auto& a : cmd.args)
      if (a.short_name == c || std::ranges::find(a.short_aliases, c) != a.short_aliases.end()) return &a;
    return nullptr;
  }

  // The `help` subcommand: the remaining words name the command whose help to show.
  Step help_subcommand(const Command& cmd, const std::vector<std::string>& path, std::size_t i) const {
    std::vector<std::string> target = path;
    const Command* at = &cmd;
    for (; i < argv_.size(); ++i) {
      const Command* sub = at->find_subcommand(argv_[i]);
      if (sub == nullptr) {
        if (argv_[i] == "help" && detail::has_auto_help_subcommand(*at)) {
          target.push_back("help");
          break;
        }
        return std::unexpected(
            usage_error(target, "unrecognized subcommand '" + shown(argv_[i]) + "'" +
                                    similar_tip(argv_[i], visible_sub_names(*at), "subcommand", "")));
      }
      target.push_back(sub->name);
      at = sub;
    }
    return std::unexpected(help(target, HelpKind::Long));
  }

  // Conflicts, at-most-one groups, requirements and defaults, once a
  // command's own arguments are all read.
  Step validate(const Command& cmd, const std::vector<std::string>& path, const std::vector<const Arg*>& order,
                Matches& m) const {
    auto group_of = [&](std::string_view id) -> const ArgGroup* {
      for (const auto& g : cmd.groups)
        if (g.id == id) return &g;
      return nullptr;
    };
    auto present = [&](std::string_view id) {
      if (m.contains(id)) return true;
      if (const ArgGroup* g = group_of(id))
        return std::ranges::any_of(g->members, [&](const std::string& member) { return m.contains(member); });
      return false;
    };
    auto conflict = [&](const Arg& later, std::string_view other_id) {
      std::string other(other_id);
      if (const Arg* o = cmd.find_arg(other_id)) other = detail::display(*o);
      return std::unexpected(
          usage_error(path, "the argument '" + detail::display(later) + "' cannot be used with '" + other + "'"));
    };
    for (std::size_t k = 0; k < order.size(); ++k) {
      const Arg& a = *order[k];
      for (const auto& c : a.conflicts_with)
        if (present(c)) return conflict(a, c);
      // Conflicts are symmetric: an earlier argument may name this one.
      for (std::size_t j = 0; j < k; ++j)
        for (const auto& c : order[j]->conflicts_with)
          if (c == a.id ||
              (group_of(c) != nullptr && std::ranges::find(group_of(c)->members, a.id) != group_of(c)->members.end()))
            return conflict(a, order[j]->id);
    }
    for (const auto& g : cmd.groups) {
      const Arg* first = nullptr;
      for (const Arg* a : order) {
        if (std::ranges::find(g.members, a->id) == g.members.end()) continue;
        m.mark_group(g.id);
        if (first != nullptr && !g.multiple) return conflict(*a, first->id);
        if (first == nullptr) first = a;
      }
    }
    std::vector<std::string> missing;
    auto note_missing = [&](const std::string& text) {
      if (std::ranges::find(missing, text) == missing.end()) missing.push_back(text);
    };
    for (const auto& a : cmd.args)
      if (a.required && !m.contains(a.id) && !a.default_value) note_missing(detail::display(a));
    for (const Arg* a : order)
      for (const auto& r : a->requires_)
        if (!present(r)) {
          const Arg* needed = cmd.find_arg(r);
          note_missing(needed != nullptr ? detail::display(*needed) : r);
        }
    for (const auto& g : cmd.groups) {
      if (!g.required || m.group_present(g.id)) continue;
      std::string list;
      for (const auto& member : g.members) {
        const Arg* a = cmd.find_arg(member);
        list += (list.empty() ? "" : "|") + (a != nullptr ? detail::display(*a) : member);
      }
      note_missing("<" + list + ">");
    }
    if (!missing.empty()) {
      std::string message = "the following required arguments were not provided:";
      for (const auto& t : missing) message += "\n  " + t;
      return std::unexpected(usage_error(path, message));
    }
    for (const auto& a : cmd.args) {
      if (!a.default_value || m.find(a.id) != nullptr) continue;
      auto& e = m.entry(a.id);
      e.source = ValueSource::Default;
      e.occurrences.push_back({*a.default_value});
    }
    return {};
  }

  Step parse_command(const Command& cmd, std::vector<std::string>& path, std::size_t i, Matches& m) const {
    m.set_command_name(cmd.name);
    bool is_root = &cmd == &root_;
    std::size_t first_index = i;
    std::vector<const Arg*> positionals;
    for (const auto& a : cmd.args)
      if (detail::is_positional(a)) positionals.push_back(&a);
    std::size_t pos = 0;            // the positional being filled
    std::size_t pos_values = 0;     // values it holds so far
    bool only_positionals = false;  // after "--" or once a trailing positional started
    std::vector<const Arg*> order;  // arguments in the order first given

    auto given = [&](const Arg& a) {
      if (std::ranges::find(order, &a) == order.end()) order.push_back(&a);
    };

    while (i < argv_.size()) {
      const std::string& word = argv_[i];
      if (!only_positionals && word == "--") {
        only_positionals = true;
        ++i;
        continue;
      }
      if (!only_positionals && word.size() > 2 && word.starts_with("--")) {
        std::string_view body = std::string_view(word).substr(2);
        std::optional<std::string> inline_value;
        if (auto eq = body.find('='); eq != std::string_view::npos) {
          inline_value = std::string(body.substr(eq + 1));
          body = body.substr(0, eq);
        }
        ++i;
        const Arg* arg = find_long(cmd, body);
        if (arg == nullptr) {
          if (body == "help") return std::unexpected(help(path, HelpKind::Long));
          if (body == "version" && detail::has_auto_version(cmd, is_root))
            return std::unexpected(Outcome{.status = 0, .text = render_version(root_)});
          auto longs = visible_longs(cmd);
          longs.push_back("help");
          return std::unexpected(usage_error(
              path, "unexpected argument '" + shown(word) + "' found" + similar_tip(body, longs, "argument", "--")));
        }
        if (auto s = take_option(path, *arg, "--" + std::string(body), std::move(inline_value), i, m); !s) return s;
        given(*arg);
        continue;
      }
      if (!only_positionals && looks_like_option(word)) {
        ++i;
        for (std::size_t j = 1; j < word.size(); ++j) {
          char c = word[j];
          const Arg* arg = find_short(cmd, c);
          if (arg == nullptr) {
            if (c == 'h') return std::unexpected(help(path, HelpKind::Short));
            if (c == 'V' && detail::has_auto_version(cmd, is_root) && !detail::declares_short(cmd, 'V'))
              return std::unexpected(Outcome{.status = 0, .text = render_version(root_)});
            return std::unexpected(
                usage_error(path, "unexpected argument '-" + shown(std::string_view(&word[j], 1)) + "' found"));
          }
          std::string spelling = std::string("-") + c;
          if (detail::takes_value(*arg)) {
            std::optional<std::string> inline_value;
            std::string_view rest = std::string_view(word).substr(j + 1);
            if (rest.starts_with('=')) rest.remove_prefix(1);
            if (!rest.empty() || word.size() > j + 1) inline_value = std::string(rest);
            if (auto s = take_option(path, *arg, spelling, std::move(inline_value), i, m); !s) return s;
            given(*arg);
            break;
          }
          if (auto s = take_option(path, *arg, spelling, std::nullopt, i, m); !s) return s;
          given(*arg);
        }
        continue;
      }

      // A bare word: a subcommand, the `help` subcommand, or a positional value.
      if (!only_positionals && pos_values == 0 && pos == 0 && !cmd.subcommands.empty()) {
        if (const Command* sub = cmd.find_subcommand(word)) {
          if (auto s = validate(cmd, path, order, m); !s) return s;
          path.push_back(sub->name);
          Matches sub_matches;
          if (auto s = parse_command(*sub, path, i + 1, sub_matches); !s) return s;
          m.set_subcommand(std::move(sub_matches));
          return {};
        }
        if (word == "help" && detail::has_auto_help_subcommand(cmd)) return help_subcommand(cmd, path, i + 1);
      }
      if (pos < positionals.size()) {
        const Arg& arg = *positionals[pos];
        auto& entry = m.entry(arg.id);
        if (pos_values == 0) {
          entry.source = ValueSource::CommandLine;
          entry.count += 1;
          entry.occurrences.emplace_back();
          given(arg);
        }
        if (auto s = add_value(path, arg, word, entry.occurrences.back()); !s) return s;
        ++i;
        ++pos_values;
        if (arg.trailing) only_positionals = true;
        if (pos_values >= (detail::takes_value(arg) ? arg.num_args.max : 1)) {
          ++pos;
          pos_values = 0;
        }
        continue;
      }
      if (!cmd.subcommands.empty() && positionals.empty())
        return std::unexpected(usage_error(path, "unrecognized subcommand '" + shown(word) + "'" +
                                                     similar_tip(word, visible_sub_names(cmd), "subcommand", "")));
      return std::unexpected(usage_error(path, "unexpected argument '" + shown(word) + "' found"));
    }

    if (cmd.subcommand_required) {
      if (i == first_index) return std::unexpected(help(path, HelpKind::Short, true));
      std::string name = bin_;
      for (const auto& p : path) name += " " + p;
      std::string list;
      for (const auto& s : visible_sub_names(cmd)) list += (list.empty() ? "" : ", ") + s;
      return std::unexpected(usage_error(
          path, "'" + name + "' requires a subcommand but one was not provided\n  [subcommands: " + list + "]"));
    }
    return validate(cmd, path, order, m);
  }
};

}  // namespace

ParseResult parse(const Command& root, const std::vector<std::string>& argv, const ParseOptions& options) {
  return Parser(root, argv, options).run();
}

ParseResult parse(const Command& root, int argc, const char* const* argv, const ParseOptions& options) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0));
  for (int k = 0; k < argc; ++k) args.emplace_back(argv[k]);
  return parse(root, args, options);
}

Outcome error_outcome(const Command& root, std::string_view message, const ParseOptions& options) {
  std::string bin = options.bin_name ? *options.bin_name : root.name;
  bool styled = options.style_stderr;
  std::string text = (styled ? "\x1b[1m\x1b[31merror:\x1b[0m " : "error: ") + std::string(message) + "\n\n" +
                     render_usage(root, {}, bin, styled) + "\n\nFor more information, try '" +
                     detail::literal("--help", styled) + "'.\n";
  return Outcome{.status = 2, .text = std::move(text), .stream = OutputStream::Stderr};
}

}  // namespace nuvex::cmdline
