#include "cmdline/completion.hpp"

#include <vector>

#include "cmdline/detail.hpp"

namespace nuvex::cmdline {
namespace {

std::vector<std::string> value_words(const Arg& a) {
  std::vector<std::string> out;
  for (const auto& pv : a.possible_values)
    if (!pv.hidden) out.push_back(pv.name);
  return out;
}

// A visible subcommand as a node offers it: the words that reach it (its
// name, then its aliases) and the path they lead to.
struct Step {
  std::vector<std::string> words;
  std::string about;
  std::vector<std::string> path;

  const std::string& name() const { return words.front(); }
};

// One visible command of the tree with what a completer may offer there.
struct Node {
  std::vector<std::string> path;  // canonical names below the root
  std::string about;
  std::vector<std::string> aliases;
  std::vector<Arg> options;      // visible, automatic ones included
  std::vector<Arg> positionals;  // visible
  std::vector<Step> steps;       // visible subcommands, with the automatic `help`
  // Every spelling (hidden ones too) that takes the next word as its value,
  // with the values a completer may offer for it.
  std::vector<std::pair<std::string, std::vector<std::string>>> valued;
  bool subcommand_required = false;
};

void collect(const Command& cmd, const std::vector<std::string>& path, bool is_root, std::vector<Node>& out) {
  Node node;
  node.path = path;
  node.about = cmd.about;
  node.aliases = cmd.aliases;
  node.options = detail::visible_options(cmd, is_root, false);
  for (const Arg* a : detail::visible_positionals(cmd)) node.positionals.push_back(*a);
  for (auto& sub : detail::visible_subcommands(cmd)) {
    Step step{{std::move(sub.name)}, std::move(sub.about), path};
    step.words.insert(step.words.end(), sub.aliases.begin(), sub.aliases.end());
    step.path.push_back(step.name());
    node.steps.push_back(std::move(step));
  }
  node.subcommand_required = cmd.subcommand_required;
  for (const auto& a : cmd.args) {
    if (!detail::takes_value(a) || detail::is_positional(a)) continue;
    std::vector<std::string> values = value_words(a);
    if (!a.long_name.empty()) node.valued.emplace_back("--" + a.long_name, values);
    for (const auto& l : a.long_aliases) node.valued.emplace_back("--" + l, values);
    if (a.short_name != 0) node.valued.emplace_back(std::string("-") + a.short_name, values);
    for (char c : a.short_aliases) node.valued.emplace_back(std::string("-") + c, values);
  }
  out.push_back(std::move(node));
  std::size_t self = out.size() - 1;
  for (const auto& sub : cmd.subcommands) {
    if (sub.hidden) continue;
    auto sub_path = path;
    sub_path.push_back(sub.name);
    collect(sub, sub_path, false, out);
  }
  if (detail::has_auto_help_subcommand(cmd)) {
    // `help` completes the names of its sibling commands.
    Node help;
    help.path = path;
    help.path.push_back("help");
    help.about = detail::help_subcommand().about;
    Arg names = detail::help_subcommand().args.front();
    for (const auto& s : out[self].steps) names.possible_values.push_back({.name = s.name(), .help = s.about});
    help.positionals.push_back(std::move(names));
    out.push_back(std::move(help));
  }
}

// The one walk of the tree every shell's script is printed from: each
// command before its subcommands, its automatic `help` after them.
std::vector<Node> flatten(const Command& root) {
  std::vector<Node> nodes;
  collect(root, {}, true, nodes);
  return nodes;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep, std::string_view first = {}) {
  std::string out(first);
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// The first line of a help text: completion menus show one line.
std::string one_line(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

// A name usable inside shell function names.
std::string ident(std::string_view text) {
  std::string out;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out.push_back(ok ? c : '_');
  }
  return out;
}

// A single-quoted word, each quote inside it written as `quote`.
std::string single_quoted(std::string_view text, std::string_view quote) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += quote;
    else out.push_back(c);
  }
  return out + "'";
}

// POSIX shells (bash, zsh).
std::string sh_quote(std::string_view text) { return single_quoted(text, "'\\''"); }
// Elvish and PowerShell: the quote doubled.
std::string doubling_quote(std::string_view text) { return single_quoted(text, "''"); }

std::vector<std::string> quoted(const std::vector<std::string>& words, std::string (*quote)(std::string_view),
                                std::string_view prefix = {}) {
  std::vector<std::string> out;
  for (const auto& w : words) out.push_back(quote(std::string(prefix) + w));
  return out;
}

bool is_path(const Arg& a) { return a.parser.kind == ValueParser::Kind::Path; }

std::vector<std::string> spellings(const Arg& a) {
  std::vector<std::string> out;
  if (a.short_name != 0) out.push_back(std::string("-") + a.short_name);
  if (!a.long_name.empty()) out.push_back("--" + a.long_name);
  return out;
}

// ---- bash ----

std::string bash(const std::vector<Node>& nodes, std::string_view bin) {
  std::string fn = "_" + ident(bin);
  auto key = [&](const std::vector<std::string>& path) { return join(path, "__", ident(bin)); };
  std::string out;
  out += fn + "() {\n";
  out += "    local cur prev word path i skip\n";
  out += "    COMPREPLY=()\n";
  out += "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
  out += "    prev=\"\"\n";
  out += "    if (( COMP_CWORD > 0 )); then prev=\"${COMP_WORDS[COMP_CWORD-1]}\"; fi\n";
  out += "    path=" + sh_quote(key({})) + "\n";
  out += "    skip=0\n";
  // Walk the words before the cursor: subcommand words move down the tree,
  // an option that takes a value hides the word after it.
  out += "    for (( i = 1; i < COMP_CWORD; i++ )); do\n";
  out += "        word=\"${COMP_WORDS[i]}\"\n";
  out += "        if (( skip )); then skip=0; continue; fi\n";
  out += "        case \"${path}\" in\n";
  for (const auto& n : nodes) {
    std::string cases;
    if (!n.valued.empty()) {
      std::vector<std::string> q;
      for (const auto& v : n.valued) q.push_back(sh_quote(v.first));
      cases += "                " + join(q, "|") + ") skip=1 ;;\n";
    }
    for (const auto& s : n.steps)
      cases += "                " + join(quoted(s.words, sh_quote), "|") + ") path=" + sh_quote(key(s.path)) + " ;;\n";
    if (cases.empty()) continue;
    out += "            " + sh_quote(key(n.path)) + ")\n";
    out += "                case \"${word}\" in\n" + cases + "                esac ;;\n";
  }
  out += "        esac\n";
  out += "    done\n";
  out += "    case \"${path}\" in\n";
  for (const auto& n : nodes) {
    out += "        " + sh_quote(key(n.path)) + ")\n";
    std::string prev_cases;
    for (const auto& a : n.options) {
      if (!detail::takes_value(a)) continue;
      std::string action;
      if (!a.possible_values.empty())
        action = "COMPREPLY=( $(compgen -W " + sh_quote(join(value_words(a), " ")) + " -- \"${cur}\") )";
      else if (is_path(a)) action = "COMPREPLY=( $(compgen -f -- \"${cur}\") )";
      else action = "COMPREPLY=()";
      prev_cases += "                " + join(quoted(spellings(a), sh_quote), "|") + ") " + action + "; return 0 ;;\n";
    }
    if (!prev_cases.empty()) out += "            case \"${prev}\" in\n" + prev_cases + "            esac\n";
    std::vector<std::string> words;
    for (const auto& a : n.options)
      for (const auto& s : spellings(a)) words.push_back(s);
    std::vector<std::string> bare;
    for (const auto& s : n.steps) bare.insert(bare.end(), s.words.begin(), s.words.end());
    bool files = false;
    for (const auto& p : n.positionals) {
      for (const auto& v : value_words(p)) bare.push_back(v);
      files = files || is_path(p);
    }
    out += "            if [[ \"${cur}\" == -* ]]; then\n";
    out += "                COMPREPLY=( $(compgen -W " + sh_quote(join(words, " ")) + " -- \"${cur}\") )\n";
    out += "            else\n";
    out += "                COMPREPLY=( $(compgen -W " + sh_quote(join(bare, " ")) + " -- \"${cur}\") )\n";
    if (files) out += "                COMPREPLY+=( $(compgen -f -- \"${cur}\") )\n";
    out += "            fi\n";
    out += "            return 0 ;;\n";
  }
  out += "    esac\n";
  out += "}\n\n";
  out += "complete -F " + fn + " -o bashdefault -o default " + sh_quote(bin) + "\n";
  return out;
}

// ---- zsh ----

// Text inside an _arguments "[...]" description, already inside single quotes.
std::string zsh_desc(std::string_view text) {
  std::string out;
  for (char c : one_line(text)) {
    if (c == '\'') out += "'\\''";
    else if (c == '[' || c == ']' || c == '\\') out += std::string("\\") + c;
    else out.push_back(c);
  }
  return out;
}

// What follows the description in an _arguments entry: ":MESSAGE:ACTION".
std::string zsh_action(const Arg& a) {
  std::string action = "_default";
  if (!a.possible_values.empty()) {
    action = "(";
    for (const auto& v : value_words(a)) action += (action.size() > 1 ? " " : "") + zsh_desc(v);
    action += ")";
  } else if (is_path(a)) {
    action = "_files";
  }
  std::string message = zsh_desc(detail::value_name(a));
  for (auto& c : message)
    if (c == ':') c = '_';
  return ":" + message + ":" + action;
}

std::string zsh(const std::vector<Node>& nodes, std::string_view bin) {
  auto fn = [&](const std::vector<std::string>& path) {
    std::string out = "_" + ident(bin);
    for (const auto& p : path) out += "__" + ident(p);
    return out;
  };
  std::string out = "#compdef " + std::string(bin) + "\n\n";
  for (const auto& n : nodes) {
    out += fn(n.path) + "() {\n";
    out += "    local context curcontext=\"$curcontext\" state state_descr line ret=1\n";
    out += "    typeset -A opt_args\n";
    out += "    _arguments -s -S -C \\\n";
    for (const auto& a : n.options) {
      auto names = spellings(a);
      bool many = a.action == ArgAction::Append || a.action == ArgAction::Count;
      std::string exclusion = many ? "'*'" : (names.size() > 1 ? "'(" + join(names, " ") + ")'" : "");
      for (const auto& s : names) {
        std::string spec = s;
        if (detail::takes_value(a)) spec += s.starts_with("--") ? "=" : "+";
        spec += "[" + zsh_desc(a.help) + "]";
        if (detail::takes_value(a)) spec += zsh_action(a);
        out += "        " + exclusion + "'" + spec + "' \\\n";
      }
    }
    for (const auto& p : n.positionals) {
      std::string lead = detail::multiple_values(p) ? "*:" : (p.required ? ":" : "::");
      std::string action = zsh_action(p);  // ":MESSAGE:ACTION"
      out += "        '" + lead + action.substr(1) + "' \\\n";
    }
    if (!n.steps.empty()) {
      out += "        '" + std::string(n.subcommand_required ? ":" : "::") + " :" + fn(n.path) + "_commands' \\\n";
      out += "        '*:: :->subcommand' \\\n";
    }
    out += "        && ret=0\n";
    if (!n.steps.empty()) {
      out += "    case $state in\n";
      out += "        subcommand)\n";
      out += "            curcontext=\"${curcontext%:*:*}:" + ident(bin) + "-command-$line[1]:\"\n";
      out += "            case $line[1] in\n";
      for (const auto& s : n.steps)
        out += "                " + join(quoted(s.words, sh_quote), "|") + ") " + fn(s.path) + " && ret=0 ;;\n";
      out += "            esac ;;\n";
      out += "    esac\n";
    }
    out += "    return ret\n";
    out += "}\n\n";
    if (!n.steps.empty()) {
      out += fn(n.path) + "_commands() {\n";
      out += "    local commands; commands=(\n";
      for (const auto& s : n.steps) {
        for (const auto& name : s.words) {
          std::string item;
          for (char c : name) item += c == ':' ? std::string("\\:") : std::string(1, c);
          out += "        " + sh_quote(item + ":" + one_line(s.about)) + "\n";
        }
      }
      out += "    )\n";
      out += "    _describe -t commands " + sh_quote(join(n.path, " ", bin) + " commands") + " commands \"$@\"\n";
      out += "}\n\n";
    }
  }
  out += "if [ \"$funcstack[1]\" = \"" + fn({}) + "\" ]; then\n";
  out += "    " + fn({}) + " \"$@\"\n";
  out += "else\n";
  out += "    compdef " + fn({}) + " " + sh_quote(bin) + "\n";
  out += "fi\n";
  return out;
}

// ---- fish ----

std::string fish_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

std::string fish(const std::vector<Node>& nodes, std::string_view bin) {
  std::string base = ident(bin);
  auto key = [&](const std::vector<std::string>& path) { return join(path, "__", base); };
  std::string path_fn = "__" + base + "_path";
  std::string is_fn = "__" + base + "_at";
  std::string out;
  // The command path reached by the words before the cursor.
  out += "function " + path_fn + "\n";
  out += "    set -l words (commandline -opc)\n";
  out += "    set -e words[1]\n";
  out += "    set -l path " + fish_quote(key({})) + "\n";
  out += "    set -l skip 0\n";
  out += "    for word in $words\n";
  out += "        if test $skip -eq 1\n";
  out += "            set skip 0\n";
  out += "            continue\n";
  out += "        end\n";
  out += "        switch \"$path $word\"\n";
  for (const auto& n : nodes) {
    std::string k = key(n.path);
    if (!n.valued.empty()) {
      std::vector<std::string> q;
      for (const auto& v : n.valued) q.push_back(fish_quote(k + " " + v.first));
      out += "            case " + join(q, " ") + "\n";
      out += "                set skip 1\n";
    }
    for (const auto& s : n.steps) {
      out += "            case " + join(quoted(s.words, fish_quote, k + " "), " ") + "\n";
      out += "                set path " + fish_quote(key(s.path)) + "\n";
    }
  }
  out += "        end\n";
  out += "    end\n";
  out += "    echo $path\n";
  out += "end\n\n";
  out += "function " + is_fn + "\n";
  out += "    test (" + path_fn + ") = $argv[1]\n";
  out += "end\n\n";
  std::string c = "complete -c " + fish_quote(bin);
  for (const auto& n : nodes) {
    std::string cond = " -n " + fish_quote(is_fn + " " + key(n.path));
    for (const auto& a : n.options) {
      std::string line = c + cond;
      if (a.short_name != 0) line += " -s " + fish_quote(std::string(1, a.short_name));
      if (!a.long_name.empty()) line += " -l " + fish_quote(a.long_name);
      if (!a.help.empty()) line += " -d " + fish_quote(one_line(a.help));
      if (detail::takes_value(a)) {
        if (!a.possible_values.empty()) line += " -x -a " + fish_quote(join(value_words(a), " "));
        else if (is_path(a)) line += " -r -F";
        else line += " -x";
      }
      out += line + "\n";
    }
    for (const auto& s : n.steps)
      out += c + cond + " -f -a " + fish_quote(s.name()) + " -d " + fish_quote(one_line(s.about)) + "\n";
    bool files = false;
    for (const auto& p : n.positionals) {
      files = files || is_path(p);
      for (const auto& pv : p.possible_values)
        if (!pv.hidden) {
          out += c + cond + " -f -a " + fish_quote(pv.name);
          if (!pv.help.empty()) out += " -d " + fish_quote(one_line(pv.help));
          out += "\n";
        }
    }
    if (!files) out += c + cond + " -f\n";
  }
  return out;
}

// ---- elvish ----

std::string elvish(const std::vector<Node>& nodes, std::string_view bin) {
  auto key = [&](const std::vector<std::string>& path) { return join(path, ";", bin); };
  std::string out;
  out += "set edit:completion:arg-completer[" + doubling_quote(bin) + "] = {|@words|\n";
  out += "    fn cand {|text desc| edit:complex-candidate $text &display=$text' '$desc }\n";
  out += "    var subcommands = [\n";
  for (const auto& n : nodes)
    for (const auto& s : n.steps)
      for (const auto& name : s.words)
        out += "        &" + doubling_quote(key(n.path) + ";" + name) + "=" + doubling_quote(key(s.path)) + "\n";
  out += "    ]\n";
  out += "    var valued = [\n";
  for (const auto& n : nodes)
    for (const auto& [spelling, values] : n.valued) {
      out += "        &" + doubling_quote(key(n.path) + ";" + spelling) + "=[";
      for (std::size_t k = 0; k < values.size(); ++k) out += (k > 0 ? " " : "") + doubling_quote(values[k]);
      out += "]\n";
    }
  out += "    ]\n";
  out += "    var path = " + doubling_quote(key({})) + "\n";
  out += "    var skip = $false\n";
  out += "    var pending = ''\n";
  out += "    for word $words[1..-1] {\n";
  out += "        if $skip {\n";
  out += "            set skip = $false\n";
  out += "        } elif (has-key $subcommands $path';'$word) {\n";
  out += "            set path = $subcommands[$path';'$word]\n";
  out += "        } elif (has-key $valued $path';'$word) {\n";
  out += "            set skip = $true\n";
  out += "            set pending = $path';'$word\n";
  out += "        }\n";
  out += "    }\n";
  out += "    var completions = [\n";
  for (const auto& n : nodes) {
    out += "        &" + doubling_quote(key(n.path)) + "= {\n";
    for (const auto& a : n.options)
      for (const auto& s : spellings(a))
        out += "            cand " + doubling_quote(s) + " " + doubling_quote(one_line(a.help)) + "\n";
    for (const auto& s : n.steps)
      out += "            cand " + doubling_quote(s.name()) + " " + doubling_quote(one_line(s.about)) + "\n";
    for (const auto& p : n.positionals)
      for (const auto& v : value_words(p)) out += "            cand " + doubling_quote(v) + " ''\n";
    out += "        }\n";
  }
  out += "    ]\n";
  // The word under the cursor is an option's value: offer its values only.
  out += "    if $skip {\n";
  out += "        for value $valued[$pending] { cand $value '' }\n";
  out += "    } elif (has-key $completions $path) {\n";
  out += "        $completions[$path]\n";
  out += "    }\n";
  out += "}\n";
  return out;
}

// ---- PowerShell ----

std::string powershell(const std::vector<Node>& nodes, std::string_view bin) {
  auto key = [&](const std::vector<std::string>& path) { return join(path, ";", bin); };
  auto result = [](std::string_view text, std::string_view kind, std::string_view tip) {
    std::string shown_tip = tip.empty() ? std::string(text) : one_line(tip);
    return "            [CompletionResult]::new(" + doubling_quote(text) + ", " + doubling_quote(text) +
           ", [CompletionResultType]::" + std::string(kind) + ", " + doubling_quote(shown_tip) + ")\n";
  };
  std::string out;
  out += "using namespace System.Management.Automation\n";
  out += "using namespace System.Management.Automation.Language\n\n";
  out += "Register-ArgumentCompleter -Native -CommandName " + doubling_quote(bin) + " -ScriptBlock {\n";
  out += "    param($wordToComplete, $commandAst, $cursorPosition)\n\n";
  // Ordinal tables: option spellings differ by case (-v and -V).
  out += "    $subcommands = [System.Collections.Hashtable]::new([System.StringComparer]::Ordinal)\n";
  for (const auto& n : nodes)
    for (const auto& s : n.steps)
      for (const auto& name : s.words)
        out += "    $subcommands[" + doubling_quote(key(n.path) + ";" + name) + "] = " + doubling_quote(key(s.path)) +
               "\n";
  out += "    $valued = [System.Collections.Hashtable]::new([System.StringComparer]::Ordinal)\n";
  for (const auto& n : nodes)
    for (const auto& [spelling, values] : n.valued) {
      out += "    $valued[" + doubling_quote(key(n.path) + ";" + spelling) + "] = @(";
      for (std::size_t k = 0; k < values.size(); ++k) out += (k > 0 ? ", " : "") + doubling_quote(values[k]);
      out += ")\n";
    }
  out += "\n    $path = " + doubling_quote(key({})) + "\n";
  out += "    $skip = $false\n";
  out += "    $pending = ''\n";
  out += "    $elements = $commandAst.CommandElements\n";
  out += "    for ($i = 1; $i -lt $elements.Count; $i++) {\n";
  out += "        $element = $elements[$i]\n";
  out += "        if ($element.Extent.EndOffset -ge $cursorPosition) { break }\n";
  out += "        if ($skip) { $skip = $false; continue }\n";
  out += "        $key = $path + ';' + $element.Extent.Text\n";
  out += "        if ($subcommands.ContainsKey($key)) { $path = $subcommands[$key] }\n";
  out += "        elseif ($valued.ContainsKey($key)) { $skip = $true; $pending = $key }\n";
  out += "    }\n\n";
  // The word under the cursor is an option's value: offer its values only
  // (none leaves PowerShell to complete paths).
  out += "    if ($skip) {\n";
  out += "        $valued[$pending] | Where-Object { $_ -like \"$wordToComplete*\" } | ForEach-Object {\n";
  out += "            [CompletionResult]::new($_, $_, [CompletionResultType]::ParameterValue, $_)\n";
  out += "        }\n";
  out += "        return\n";
  out += "    }\n\n";
  out += "    $candidates = switch -exact -casesensitive ($path) {\n";
  for (const auto& n : nodes) {
    out += "        " + doubling_quote(key(n.path)) + " {\n";
    for (const auto& a : n.options)
      for (const auto& s : spellings(a)) out += result(s, "ParameterName", a.help);
    for (const auto& s : n.steps) out += result(s.name(), "ParameterValue", s.about);
    for (const auto& p : n.positionals)
      for (const auto& v : value_words(p)) out += result(v, "ParameterValue", "");
    out += "            break\n";
    out += "        }\n";
  }
  out += "    }\n\n";
  out += "    $candidates | Where-Object { $_.CompletionText -like \"$wordToComplete*\" } |\n";
  out += "        Sort-Object -Property ListItemText\n";
  out += "}\n";
  return out;
}

// ---- nu ----

std::string nu_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string nu_param(std::string_view id) {
  std::string out;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32), ok = true;
    out.push_back(ok ? c : '_');
  }
  if (out.empty() || (out[0] >= '0' && out[0] <= '9')) out.insert(out.begin(), '_');
  return out;
}

std::string nu(const std::vector<Node>& nodes, std::string_view bin) {
  std::string out = "module completions {\n\n";
  auto completer = [&](const Node& n, const Arg& a) { return "nu-complete " + join(n.path, " ", bin) + " " + a.id; };
  auto type_of = [&](const Node& n, const Arg& a) {
    std::string t = is_path(a) ? "path" : "string";
    if (!a.possible_values.empty()) t += "@" + nu_quote(completer(n, a));
    return t;
  };
  for (const auto& n : nodes) {
    std::vector<const Arg*> with_values;
    for (const auto& a : n.options)
      if (detail::takes_value(a) && !a.possible_values.empty()) with_values.push_back(&a);
    for (const auto& a : n.positionals)
      if (!a.possible_values.empty()) with_values.push_back(&a);
    for (const Arg* a : with_values) {
      out += "  def " + nu_quote(completer(n, *a)) + " [] {\n    [ ";
      for (const auto& v : value_words(*a)) out += nu_quote(v) + " ";
      out += "]\n  }\n\n";
    }
    std::vector<std::string> names{join(n.path, " ", bin)};
    for (const auto& alias : n.aliases) {
      auto parent = n.path;
      parent.pop_back();
      names.push_back(join(parent, " ", bin) + " " + alias);
    }
    for (const auto& name : names) {
      if (!n.about.empty()) out += "  # " + one_line(n.about) + "\n";
      out += "  export extern " + nu_quote(name) + " [\n";
      for (const auto& a : n.options) {
        std::string line = "    ";
        if (!a.long_name.empty()) {
          line += "--" + a.long_name;
          if (a.short_name != 0) line += std::string("(-") + a.short_name + ")";
        } else {
          line += std::string("-") + a.short_name;
        }
        if (detail::takes_value(a)) line += ": " + type_of(n, a);
        if (!a.help.empty()) line += "  # " + one_line(a.help);
        out += line + "\n";
      }
      bool rest_used = false;
      for (const auto& p : n.positionals) {
        std::string line = "    ";
        if (detail::multiple_values(p)) {
          if (rest_used) continue;  // one rest parameter per signature
          rest_used = true;
          line += "..." + nu_param(p.id);
        } else {
          line += nu_param(p.id) + (p.required ? "" : "?");
        }
        line += ": " + type_of(n, p);
        if (!p.help.empty()) line += "  # " + one_line(p.help);
        out += line + "\n";
      }
      out += "  ]\n\n";
    }
  }
  out += "}\n\nexport use completions *\n";
  return out;
}

}  // namespace

std::optional<Shell> shell_from_name(std::string_view name) {
  if (name == "bash") return Shell::Bash;
  if (name == "elvish") return Shell::Elvish;
  if (name == "fish") return Shell::Fish;
  if (name == "powershell" || name == "pwsh") return Shell::PowerShell;
  if (name == "zsh") return Shell::Zsh;
  if (name == "nu" || name == "nushell") return Shell::Nu;
  return std::nullopt;
}

std::string_view shell_name(Shell shell) {
  switch (shell) {
    case Shell::Bash: return "bash";
    case Shell::Elvish: return "elvish";
    case Shell::Fish: return "fish";
    case Shell::PowerShell: return "powershell";
    case Shell::Zsh: return "zsh";
    case Shell::Nu: return "nu";
  }
  return "";
}

std::string generate_completion(const Command& root, Shell shell, std::string_view bin_name) {
  const auto nodes = flatten(root);
  switch (shell) {
    case Shell::Bash: return bash(nodes, bin_name);
    case Shell::Elvish: return elvish(nodes, bin_name);
    case Shell::Fish: return fish(nodes, bin_name);
    case Shell::PowerShell: return powershell(nodes, bin_name);
    case Shell::Zsh: return zsh(nodes, bin_name);
    case Shell::Nu: return nu(nodes, bin_name);
  }
  return {};
}

}  // namespace nuvex::cmdline
