#include "cmdline/completion.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "base/process.hpp"
#include "toy_tree.hpp"

namespace nuvex::cmdline {
namespace {

// A path under the test's temporary directory, unique to this process so
// that parallel runs do not share files.
std::string temp_path(const std::string& name) {
  return ::testing::TempDir() + "cmdline_" + std::to_string(::getpid()) + "_" + name;
}

// Writes `text` to a fresh file under the test's temporary directory.
std::string write_script(const std::string& name, const std::string& text) {
  std::string path = temp_path(name);
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

struct ShellRun {
  int status = -1;
  std::string out{};
  std::string err{};
};

ShellRun run(const std::string& program, std::vector<std::string> args) {
  auto r = base::run_process(
      base::ProcessSpec{.program = program, .args = std::move(args), .timeout = std::chrono::seconds(60)});
  if (!r) return {.err = r.error().message()};
  return {.status = r->status.code.value_or(-1), .out = r->stdout_data, .err = r->stderr_data};
}

std::string generate(Shell shell, std::string_view bin = "toy") {
  return generate_completion(testing::toy_tree(), shell, bin);
}

// Runs the bash completion function for `words` (the last one is the word
// being completed) and returns COMPREPLY, one entry per line.
std::string bash_complete(const std::string& script, const std::string& function, std::vector<std::string> words) {
  std::vector<std::string> args = {"--norc", "-c",
                                   "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); " + function +
                                       "; printf '%s\\n' \"${COMPREPLY[@]}\"",
                                   "bash", script};
  args.insert(args.end(), words.begin(), words.end());
  auto r = run("bash", std::move(args));
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(Completion, ShellNames) {
  EXPECT_EQ(shell_from_name("pwsh"), Shell::PowerShell);
  EXPECT_EQ(shell_from_name("powershell"), Shell::PowerShell);
  EXPECT_EQ(shell_from_name("nushell"), Shell::Nu);
  EXPECT_EQ(shell_from_name("nu"), Shell::Nu);
  EXPECT_EQ(shell_from_name("elvish"), Shell::Elvish);
  EXPECT_EQ(shell_from_name("Bash"), std::nullopt);
  EXPECT_EQ(shell_name(Shell::PowerShell), "powershell");
}

TEST(Completion, BashCompletesInARealBash) {
  std::string script = write_script("toy.bash", generate(Shell::Bash));
  struct Case {
    std::vector<std::string> words;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"toy", ""}, "serve\nsession\ns\nrecipe\nreview\nrun\nmcp\nterm\ncompletion\nhelp\n"},
      {{"toy", "se"}, "serve\nsession\n"},
      {{"toy", "-"}, "-h\n--help\n-V\n--version\n"},
      {{"toy", "s", "--re"}, "--resume\n"},
      {{"toy", "session", "--output-format", ""}, "text\njson\nstream-json\n"},
      // A value of an option is not mistaken for a subcommand.
      {{"toy", "session", "--name", "list", "r"}, "rename\n"},
      {{"toy", "session", "--id", "x", "l"}, "list\n"},
      {{"toy", "completion", "p"}, "powershell\n"},
      {{"toy", "help", "re"}, "recipe\nreview\n"},
      {{"toy", "recipe", ""}, "validate\ndeeplink\nhelp\n"},
      // Hidden commands and options are not offered.
      {{"toy", "term", ""}, "run\nhelp\n"},
      {{"toy", "v"}, "\n"},
      {{"toy", "run", "--s"}, "\n"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& w : c.words) shown += "[" + w + "]";
    EXPECT_EQ(bash_complete(script, "_toy", c.words), c.expected) << shown;
  }
}

TEST(Completion, BinNameNamesTheCommandInEveryScript) {
  std::string bash = generate(Shell::Bash, "my-toy");
  std::string script = write_script("my-toy.bash", bash);
  EXPECT_EQ(bash_complete(script, "_my_toy", {"my-toy", "ser"}), "serve\n");
  auto registered = run("bash", {"--norc", "-c", "source \"$1\"; complete -p my-toy", "bash", script});
  EXPECT_NE(registered.out.find("-F _my_toy"), std::string::npos) << registered.out << registered.err;

  EXPECT_TRUE(generate(Shell::Zsh, "my-toy").starts_with("#compdef my-toy\n"));
  EXPECT_NE(generate(Shell::Fish, "my-toy").find("complete -c 'my-toy'"), std::string::npos);
  EXPECT_NE(generate(Shell::Elvish, "my-toy").find("arg-completer['my-toy']"), std::string::npos);
  EXPECT_NE(generate(Shell::PowerShell, "my-toy").find("-CommandName 'my-toy'"), std::string::npos);
  EXPECT_NE(generate(Shell::Nu, "my-toy").find("export extern \"my-toy session\""), std::string::npos);
  for (Shell shell : {Shell::Bash, Shell::Zsh, Shell::Fish, Shell::Elvish, Shell::PowerShell, Shell::Nu})
    EXPECT_EQ(generate(shell, "my-toy").find("'toy"), std::string::npos) << shell_name(shell);
}

TEST(Completion, HiddenEntriesAreInNoScript) {
  for (Shell shell : {Shell::Bash, Shell::Zsh, Shell::Fish, Shell::Elvish, Shell::PowerShell, Shell::Nu}) {
    std::string s = generate(shell);
    EXPECT_EQ(s.find("validate-extensions"), std::string::npos) << shell_name(shell);
    // Hidden option spellings appear only where the scripts skip an option's
    // value while walking the words; they are never offered.
    EXPECT_EQ(s.find("Internal"), std::string::npos) << shell_name(shell);
    EXPECT_EQ(s.find("Log a command"), std::string::npos) << shell_name(shell);
    EXPECT_EQ(s.find("pwsh"), std::string::npos) << shell_name(shell);
  }
}

TEST(Completion, ZshScriptPassesTheSyntaxCheck) {
  std::string script = write_script("_toy.zsh", generate(Shell::Zsh));
  auto r = run("zsh", {"-n", script});
  EXPECT_EQ(r.status, 0) << r.err;
  // Loading it outside completion registers nothing and fails nothing.
  auto loaded = run(
      "zsh", {"-f", "-c", "autoload -Uz compinit && compinit -u -D && source \"$1\" && whence -w _toy__session__list",
              "zsh", script});
  EXPECT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_NE(loaded.out.find("function"), std::string::npos);
}

// Drives an interactive zsh on a pseudo-terminal (zsh's own zpty module).
constexpr std::string_view zsh_driver = R"zsh(# Usage: zsh -f zdrive.zsh SCRIPT OUTFILE LINE...
# Types each LINE followed by Tab into an interactive zsh that has loaded
# SCRIPT, and prints the candidates offered, one line per LINE. Tab runs
# completion and then writes a marker, so each step waits for the shell
# rather than for time to pass, and no keys are pending while it completes.
zmodload zsh/zpty || exit 1
script=$1 out=$2; shift 2
zpty comp 'zsh -f -i'
zpty -w comp 'PS1=""; PS2=""; unsetopt beep; autoload -Uz compinit; compinit -u -D'
zpty -w comp 'compadd() { local -a hits; builtin compadd -O hits "$@"; print -rl -- "${hits[@]}" >> $OUT; builtin compadd "$@" }'
zpty -w comp 'complete-and-mark() { zle complete-word; print -n -- "__COMPL""ETED__" > /dev/tty }; zle -N complete-and-mark; bindkey "^I" complete-and-mark'
zpty -w comp "OUT=${(q)out}; source ${(q)script}; echo __RE''ADY__"
zpty -r comp reply '*__READY__*' || exit 1
for line in "$@"; do
  : > $out
  zpty -w -n comp "$line"$'\t'
  zpty -r comp reply '*__COMPLETED__*' || exit 1
  zpty -w comp $'\C-u'"echo __DO''NE__"
  zpty -r comp reply '*__DONE__*' || exit 1
  local -a got; got=(${(f)"$(<$out)"})
  print -r -- "${(j: :)${(@ou)got}}"
done
zpty -d comp
)zsh";

TEST(Completion, ZshCompletesInARealZsh) {
  std::string script = write_script("_toy_zsh_run", generate(Shell::Zsh));
  std::string driver = write_script("zsh_driver.zsh", std::string(zsh_driver));
  std::string out = temp_path("zsh_hits");
  auto r = run("zsh", {"-f", driver, script, out, "toy completion ", "toy session --output-format ", "toy s -",
                       "toy s --name list ", "toy term ", "toy help re"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "bash elvish fish nu powershell zsh\n"
            "json stream-json text\n"
            "--fork --help --max-turns --name --output-format --path --resume --session-id -h -n -r -v\n"
            "help list rename\n"
            "help run\n"
            "recipe review\n");
}

TEST(Completion, FishCompletesInARealFish) {
  std::string script = write_script("toy.fish", generate(Shell::Fish));
  auto check = run("fish", {"--no-execute", script});
  EXPECT_EQ(check.status, 0) << check.err;
  auto complete = [&](const std::string& line) {
    auto r = run("fish", {"--no-config", "-c", "source $argv[1]; complete -C $argv[2]", script, line});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  EXPECT_EQ(complete("toy session --output-format "),
            "json\tOutput format\nstream-json\tOutput format\ntext\tOutput format\n");
  EXPECT_EQ(complete("toy s "),
            "help\tPrint this message or the help of the given subcommand(s)\nlist\tList sessions\nrename\tRename a "
            "session\n");
  EXPECT_EQ(complete("toy session --name list "), complete("toy session "));
  std::string serve = complete("toy serve --");
  EXPECT_NE(serve.find("--port\tPort to bind"), std::string::npos) << serve;
  EXPECT_EQ(complete("toy term "),
            "help\tPrint this message or the help of the given subcommand(s)\nrun\tSend a prompt\n");
}

// The completer registers itself with the interactive editor's module, which
// a script run outside an interactive shell lacks; a stand-in namespace
// lets the same script compile and run.
constexpr std::string_view elvish_editor_stand_in =
    "var edit: = (ns [&completion:=(ns [&arg-completer=[&]]) &complex-candidate~={|text &display=''| echo $text }])\n";

TEST(Completion, ElvishScriptCompilesAndCompletes) {
  std::string body = generate(Shell::Elvish);
  std::string script = write_script("toy.elv", std::string(elvish_editor_stand_in) + body);
  auto check = run("elvish", {"-compileonly", script});
  EXPECT_EQ(check.status, 0) << check.err << check.out;

  std::string driver =
      write_script("toy_run.elv", std::string(elvish_editor_stand_in) + body +
                                      "$edit:completion:arg-completer[toy] toy s --name list ''\n"
                                      "echo '=='\n"
                                      "$edit:completion:arg-completer[toy] toy completion ''\n"
                                      "echo '=='\n"
                                      "$edit:completion:arg-completer[toy] toy s --output-format ''\n");
  auto r = run("elvish", {"-norc", driver});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("list\nrename\nhelp\n==\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("==\ntext\njson\nstream-json\n")) << r.out;
  EXPECT_NE(r.out.find("==\n--bin-name\n-h\n--help\nbash\nelvish\nfish\npowershell\nnu\nzsh\n=="), std::string::npos)
      << r.out;
}

TEST(Completion, PowerShellAndNuDescribeTheTree) {
  std::string ps = generate(Shell::PowerShell);
  EXPECT_NE(ps.find("$subcommands['toy;s'] = 'toy;session'"), std::string::npos);
  EXPECT_NE(ps.find("$valued['toy;session;--output-format'] = @('text', 'json', 'stream-json')"), std::string::npos);
  EXPECT_NE(ps.find("[CompletionResult]::new('--output-format', '--output-format', "
                    "[CompletionResultType]::ParameterName, 'Output format')"),
            std::string::npos);

  std::string nu = generate(Shell::Nu);
  EXPECT_NE(nu.find("export extern \"toy s\" ["), std::string::npos);
  EXPECT_NE(nu.find("    --output-format: string@\"nu-complete toy session output_format\"  # Output format\n"),
            std::string::npos);
  EXPECT_NE(nu.find("    ...prompt: string  # The prompt\n"), std::string::npos);
  EXPECT_NE(nu.find("    range?: string  # Diff range\n"), std::string::npos);
  EXPECT_NE(nu.find("    --path: path  # Session file\n"), std::string::npos);
  EXPECT_TRUE(nu.ends_with("export use completions *\n"));
}

}  // namespace
}  // namespace nuvex::cmdline
