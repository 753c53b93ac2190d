#include "cmdline/help.hpp"

#include <algorithm>

#include "cmdline/detail.hpp"

namespace nuvex::cmdline {
namespace {

using detail::literal;

// The command at the end of `path`, with the canonical names walked; the
// automatic `help` subcommand lives in `storage`.
struct Resolved {
  const Command* cmd;
  std::vector<std::string> names;
};

Resolved resolve(const Command& root, const std::vector<std::string>& path, Command& storage) {
  Resolved r{&root, {}};
  for (const auto& p : path) {
    if (const Command* sub = r.cmd->find_subcommand(p)) {
      r.cmd = sub;
      r.names.push_back(sub->name);
    } else if (p == "help" && detail::has_auto_help_subcommand(*r.cmd)) {
      storage = detail::help_subcommand();
      r.cmd = &storage;
      r.names.push_back("help");
    } else {
      break;
    }
  }
  return r;
}

std::string usage_args(const Command& cmd) {
  std::string out;
  bool optional_options =
      std::ranges::any_of(cmd.args, [](const Arg& a) { return !a.hidden && !detail::is_positional(a) && !a.required; });
  if (optional_options) out += " [OPTIONS]";
  for (const auto& a : cmd.args)
    if (!a.hidden && !detail::is_positional(a) && a.required) out += " " + detail::display(a);
  for (const Arg* a : detail::visible_positionals(cmd)) out += " " + detail::positional_usage(*a);
  if (!cmd.subcommands.empty()) out += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return out;
}

std::string option_spec(const Arg& a) {
  if (detail::is_positional(a)) return detail::positional_usage(a);
  std::string out;
  if (a.short_name != 0) {
    out = std::string("-") + a.short_name;
    if (!a.long_name.empty()) out += ", ";
  } else {
    out = "    ";
  }
  if (!a.long_name.empty()) out += "--" + a.long_name;
  if (detail::takes_value(a)) {
    out += " <" + detail::value_name(a) + ">";
    if (detail::multiple_values(a)) out += "...";
  }
  return out;
}

std::vector<std::string> arg_notes(const Arg& a) {
  std::vector<std::string> notes;
  if (a.default_value && detail::takes_value(a)) notes.push_back("[default: " + *a.default_value + "]");
  std::string values;
  for (const auto& pv : a.possible_values) {
    if (pv.hidden) continue;
    if (!values.empty()) values += ", ";
    values += pv.name;
  }
  if (!values.empty()) notes.push_back("[possible values: " + values + "]");
  return notes;
}

// Indents every line after the first by `indent` spaces (blank lines stay blank).
std::string indent_rest(std::string_view text, std::size_t indent) {
  std::string out;
  std::size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!first) out += "\n";
    if (!first && !line.empty()) out.append(indent, ' ');
    out += line;
    first = false;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

struct Row {
  std::string spec;
  std::string text;
};

void short_rows(std::string& out, const std::vector<Row>& rows, bool styled) {
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.spec.size());
  for (const auto& r : rows) {
    out += "  " + literal(r.spec, styled);
    if (!r.text.empty()) {
      out.append(width - r.spec.size() + 2, ' ');
      out += indent_rest(r.text, width + 4);
    }
    out += "\n";
  }
}

void long_rows(std::string& out, const std::vector<Row>& rows, bool styled) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += "\n";
    out += "  " + literal(rows[i].spec, styled) + "\n";
    if (!rows[i].text.empty()) out += std::string(10, ' ') + indent_rest(rows[i].text, 10) + "\n";
  }
}

std::string arg_text(const Arg& a, bool long_layout) {
  std::string text = long_layout && !a.long_help.empty() ? a.long_help : a.help;
  auto notes = arg_notes(a);
  if (notes.empty()) return text;
  if (long_layout) {
    std::string joined;
    for (const auto& n : notes) joined += (joined.empty() ? "" : "\n") + n;
    return text.empty() ? joined : text + "\n\n" + joined;
  }
  for (const auto& n : notes) text += (text.empty() ? "" : " ") + n;
  return text;
}

}  // namespace

std::string render_usage(const Command& root, const std::vector<std::string>& path, std::string_view bin_name,
                         bool styled) {
  Command storage;
  Resolved r = resolve(root, path, storage);
  std::string name(bin_name);
  for (const auto& n : r.names) name += " " + n;
  return detail::heading("Usage:", styled) + " " + literal(name, styled) + usage_args(*r.cmd);
}

std::string render_help(const Command& root, const std::vector<std::string>& path, HelpKind kind,
                        std::string_view bin_name, bool styled) {
  Command storage;
  Resolved r = resolve(root, path, storage);
  const Command& cmd = *r.cmd;
  bool long_layout = kind == HelpKind::Long && detail::has_long_texts(cmd);
  bool is_root = r.cmd == &root;

  std::string out;
  const std::string& about = kind == HelpKind::Long && !cmd.long_about.empty() ? cmd.long_about : cmd.about;
  if (!about.empty()) out += about + "\n\n";
  out += render_usage(root, r.names, bin_name, styled) + "\n";

  auto subs = detail::visible_subcommands(cmd);
  if (!subs.empty()) {
    std::vector<Row> rows;
    for (const auto& s : subs) {
      std::string text = s.about;
      if (!s.aliases.empty()) {
        std::string list;
        for (const auto& a : s.aliases) list += (list.empty() ? "" : ", ") + a;
        text += (text.empty() ? "" : " ") + ("[aliases: " + list + "]");
      }
      rows.push_back({s.name, text});
    }
    out += "\n" + detail::heading("Commands:", styled) + "\n";
    short_rows(out, rows, styled);
  }

  auto positionals = detail::visible_positionals(cmd);
  if (!positionals.empty()) {
    std::vector<Row> rows;
    for (const Arg* a : positionals) rows.push_back({option_spec(*a), arg_text(*a, long_layout)});
    out += "\n" + detail::heading("Arguments:", styled) + "\n";
    long_layout ? long_rows(out, rows, styled) : short_rows(out, rows, styled);
  }

  std::vector<Row> rows;
  for (const auto& a : detail::visible_options(cmd, is_root, long_layout))
    rows.push_back({option_spec(a), arg_text(a, long_layout)});
  out += "\n" + detail::heading("Options:", styled) + "\n";
  long_layout ? long_rows(out, rows, styled) : short_rows(out, rows, styled);
  return out;
}

std::string render_version(const Command& root) { return root.name + " " + root.version + "\n"; }

}  // namespace nuvex::cmdline
