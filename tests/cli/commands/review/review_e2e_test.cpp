// `nuvex review` as users run it: the built program in a git repository made
// here, its children reaching a scripted model on loopback.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/child.hpp"
#include "base/json.hpp"
#include "fakes/git_repo.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/scripted_openai_server.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/terminal_controls.hpp"

namespace nuvex::cli::review {
namespace {

namespace fs = std::filesystem;
using fakes::ReviewModelServer;
using Kind = ReviewModelServer::Kind;
using Answer = ReviewModelServer::Answer;

std::string quoted(const std::string& text) { return "'" + text + "'"; }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string findings_json(const std::vector<base::Json>& findings) { return base::Json{{"findings", findings}}.dump(); }

class Review : public ::testing::Test {
 protected:
  void SetUp() override { fakes::make_git_repo(repo_, {{"a.txt", "one\ntwo\n"}, {"keep.txt", "same\n"}}); }

  // A check file under the repository's .agents/checks, committed so that
  // it is no change itself.
  void add_check(const std::string& name, const std::string& front = "") {
    fakes::commit_files(
        repo_, {{".agents/checks/" + name + ".md", "---\nname: " + name + "\ndescription: the " + name + " rule\n" +
                                                       front + "---\nLook for " + name + " problems.\n"}});
  }
  // The change of the issue: a modified a.txt, an untracked new.txt and an
  // untracked link.
  void change_tree() {
    fakes::write_file(repo_ / "a.txt", "one\nTWO\n");
    fakes::write_file(repo_ / "new.txt", "fresh\n");
    fs::create_symlink("a.txt", repo_ / "link");
  }

  testing::EnvList model_env(const ReviewModelServer& model) const {
    return {{"NUVEX", NUVEX_BINARY},        {"NUVEX_PROVIDER", "openai"},    {"NUVEX_MODEL", "gpt-4o"},
            {"OPENAI_API_KEY", "test-key"}, {"OPENAI_HOST", model.origin()}, {"NUVEX_TELEMETRY_ENABLED", "false"}};
  }
  testing::NuvexRun review(const std::string& args, testing::EnvList env = {}, const fs::path& cwd = {}) {
    env.emplace_back("NUVEX", NUVEX_BINARY);
    for (auto& isolated : fakes::IsolatedGitConfig::env()) env.push_back(std::move(isolated));
    const fs::path dir = cwd.empty() ? repo_ : cwd;
    return testing::run_nuvex(root_.path(), {"-c", "cd " + quoted(dir.string()) + " && exec \"$NUVEX\" review " + args},
                              env, "/bin/sh");
  }

  fakes::IsolatedGitConfig git_config_;
  fakes::TempDir root_{"nuvex-review"};
  fs::path repo_ = root_.path() / "repo";
};

TEST_F(Review, CleanTreeOutsideARepositoryAndTheSeverityOption) {
  for (const char* args : {"", "--summary-only", "--severity ' high '", "--severity MED"}) {
    auto run = review(args);
    EXPECT_EQ(run.status, 0) << args << run.err;
    EXPECT_EQ(run.err, "nuvex review: no changes to review\n") << args;
    EXPECT_EQ(run.out, "") << args;
  }
  auto bogus = review("--severity bogus");
  EXPECT_EQ(bogus.status, 1);
  EXPECT_NE(
      bogus.err.find("Error: --severity: unknown severity 'bogus' (expected one of: low, medium, high, critical)"),
      std::string::npos)
      << bogus.err;

  // The help says what a review's children may do.
  auto help = review("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("loads no extensions at all (no profile and no --with-* options) and works in the "
                          "configured mode, passed to it as NUVEX_MODE and never a looser one"),
            std::string::npos)
      << help.out;

  const fs::path outside = root_.path() / "outside";
  fs::create_directories(outside);
  auto nowhere = review("", {{"GIT_CEILING_DIRECTORIES", root_.path().string()}}, outside);
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_NE(nowhere.err.find("not inside a git repository"), std::string::npos) << nowhere.err;
}

TEST_F(Review, DryRunPrintsThePromptAndAsksNoModel) {
  ReviewModelServer model([](Kind, const std::string&) { return Answer{"{\"findings\":[]}"}; });
  add_check("lint");
  change_tree();
  fakes::write_file(repo_ / "big.txt", std::string((1 << 20) + 1, 'b'));
  auto run = review("--dry-run", model_env(model));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("nuvex review: skipping untracked big.txt: larger than 1 MiB\n"), std::string::npos)
      << run.err;
  EXPECT_EQ(run.out.find("bbbb"), std::string::npos);
  EXPECT_NE(run.out.find("diff --git a/a.txt b/a.txt"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("+TWO\n"), std::string::npos);
  EXPECT_NE(run.out.find("diff --git a/new.txt b/new.txt\nnew file mode 100644"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("diff --git a/link b/link\nnew file mode 120000"), std::string::npos) << run.out;
  // The orchestrated prompt lists no checks: the children get them.
  EXPECT_EQ(run.out.find("## Checks\n\nDispatch one subagent"), std::string::npos);
  EXPECT_TRUE(
      run.out.ends_with("```\n\n\n# orchestrator: 1 check(s) would run as parallel subprocesses\n"
                        "# orchestrator: main pass would fan out one subprocess per touched file\n"))
      << run.out;
  EXPECT_NE(run.err.find("nuvex review: discovered 1 check(s):\n  - lint (scope: <root>)\n"), std::string::npos)
      << run.err;

  // The statistics are git's, byte for byte, and no check is looked for.
  auto stat = review("--summary-only", model_env(model));
  ASSERT_EQ(stat.status, 0) << stat.err;
  EXPECT_NE(stat.out.find(" a.txt | 2 +-\n 1 file changed, 1 insertion(+), 1 deletion(-)\n"), std::string::npos)
      << stat.out;
  EXPECT_EQ(stat.err.find("discovered"), std::string::npos) << stat.err;

  auto ranged = review("--dry-run HEAD", model_env(model));
  ASSERT_EQ(ranged.status, 0) << ranged.err;
  EXPECT_NE(ranged.out.find("diff --git a/a.txt b/a.txt"), std::string::npos);
  EXPECT_EQ(ranged.out.find("new.txt"), std::string::npos) << ranged.out;
  EXPECT_EQ(ranged.out.find("new file mode"), std::string::npos);

  auto legacy = review("--dry-run --no-orchestrate", model_env(model));
  ASSERT_EQ(legacy.status, 0) << legacy.err;
  EXPECT_NE(legacy.out.find("| lint | <root> | <agent default> | 25 | * |  | the lint rule |"), std::string::npos)
      << legacy.out;
  EXPECT_EQ(legacy.out.find("# orchestrator:"), std::string::npos);

  // A base prompt larger than any model could take is refused, not read whole.
  const fs::path huge = root_.path() / "huge.md";
  fakes::write_file(huge, "");
  fs::resize_file(huge, (std::uintmax_t{64} << 20) + 1);
  auto refused = review("--dry-run --prompt " + quoted(huge.string()), model_env(model));
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("read --prompt file " + huge.string()), std::string::npos) << refused.err.substr(0, 1000);
  EXPECT_NE(refused.err.find("more than 67108864 bytes"), std::string::npos) << refused.err.substr(0, 1000);
  EXPECT_EQ(refused.out.size(), 0u);
  EXPECT_TRUE(model.calls().empty());
}

TEST_F(Review, ChildrenReviewEveryFileAndEveryCheck) {
  ReviewModelServer model([](Kind kind, const std::string& prompt) {
    if (kind == Kind::Check)
      return Answer{"Here is what I found.\n```json\n" +
                    findings_json({{{"severity", "high"},
                                    {"path", "a.txt"},
                                    {"line_start", 2},
                                    {"line_end", 2},
                                    {"summary", "TWO is shouting"}}}) +
                    "\n```\nThat is all."};
    const auto at = prompt.find("Path: `");
    const std::string path = prompt.substr(at + 7, prompt.find('`', at + 7) - at - 7);
    return Answer{findings_json({{{"severity", "low"}, {"summary", "nit in " + path}}})};
  });
  add_check("lint");
  change_tree();
  auto run = review("", model_env(model));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(model.total(Kind::MainPass), 3);
  EXPECT_EQ(model.total(Kind::Check), 1);
  EXPECT_EQ(
      run.out,
      R"({"severity":"high","path":"a.txt","line_start":2,"line_end":2,"summary":"TWO is shouting","check":"lint"})"
      "\n");
  EXPECT_TRUE(
      run.err.ends_with("nuvex review: orchestrator emitted 1 finding(s) from 1 check(s) (main: ran, 3 "
                        "finding(s); 3 hidden below severity=Medium)\n"))
      << run.err;
  for (const char* line : {"nuvex review: check 'lint' completed: 1 finding(s)",
                           "nuvex review: main pass on 'a.txt' completed: 1 finding(s)",
                           "nuvex review: main pass on 'new.txt' completed: 1 finding(s)",
                           "nuvex review: main pass on 'link' completed: 1 finding(s)"})
    EXPECT_NE(run.err.find(line), std::string::npos) << line << "\n" << run.err;

  // Checks only without the orchestrated prompt: the same children, another
  // summary line.
  auto unorchestrated = review("--checks-only --no-orchestrate", model_env(model));
  ASSERT_EQ(unorchestrated.status, 0) << unorchestrated.err;
  EXPECT_TRUE(unorchestrated.err.ends_with(
      "nuvex review: emitted 1 finding(s) from 1 check(s) (0 hidden below severity=Medium)\n"))
      << unorchestrated.err;

  auto low = review("--severity low --checks-only --quiet", model_env(model));
  ASSERT_EQ(low.status, 0) << low.err;
  EXPECT_EQ(lines_of(low.out).size(), 1u);
  EXPECT_EQ(low.err, "");
}

TEST_F(Review, AtMostFourCheckChildrenAtOnceAndFindingsInCheckOrder) {
  ReviewModelServer model([](Kind kind, const std::string& prompt) {
    const auto at = prompt.find("Check name: ");
    const std::string name = kind == Kind::Check ? prompt.substr(at + 12, prompt.find('\n', at) - at - 12) : "";
    // The last check answers first.
    const auto delay = std::chrono::milliseconds(name == "c6" ? 0 : 300);
    return Answer{findings_json({{{"severity", "high"}, {"summary", name}}}), delay};
  });
  for (const char* name : {"c1", "c2", "c3", "c4", "c5", "c6"}) add_check(name);
  change_tree();
  auto run = review("--checks-only", model_env(model));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(model.total(Kind::Check), 6);
  EXPECT_LE(model.peak(Kind::Check), 4);
  EXPECT_EQ(model.total(Kind::MainPass), 0);
  std::vector<std::string> order;
  for (const auto& line : lines_of(run.out)) order.push_back(base::Json::parse(line)["check"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"c1", "c2", "c3", "c4", "c5", "c6"}));
  EXPECT_TRUE(
      run.err.ends_with("nuvex review: orchestrator emitted 6 finding(s) from 6 check(s) (main: skipped, 0 "
                        "finding(s))\n"))
      << run.err;
}

TEST_F(Review, ChildFailuresCostOnlyTheirOwnFindings) {
  // Escapes in the error body must not reach the terminal through the
  // child's standard error.
  const std::string body =
      base::Json{{"error", {{"message", "\x1b]0;pwned\x07 denied " + std::string(2048, 'k')}, {"type", "auth"}}}}
          .dump();
  ReviewModelServer model([&](Kind, const std::string& prompt) {
    if (prompt.find("Check name: broken") != std::string::npos) return Answer{"Nothing to report."};
    if (prompt.find("Check name: denied") != std::string::npos) return Answer{body, {}, 401};
    return Answer{"{\"findings\":[]}"};
  });
  add_check("broken");
  add_check("denied");
  add_check("tooled", "tools: [read_file]\n");
  // A check's name is the repository's text too.
  fakes::commit_files(repo_,
                      {{".agents/checks/esc\x1b]0;title\x07.md", "---\nname: \"esc\\e]0;title\\a\"\n---\nLook.\n"}});
  change_tree();
  auto run = review("--checks-only", model_env(model));
  // The other checks' findings are printed; the two that failed make the
  // review fail after its summary.
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("nuvex review: check 'broken' failed: parse check JSON: Nothing to report.\n"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("nuvex review: check 'tooled' lists tools; review children run without tools\n"),
            std::string::npos)
      << run.err;
  const auto at = run.err.find(
      "nuvex review: check 'denied' failed: check 'denied' subprocess exited with status "
      "exit status: 1: ");
  ASSERT_NE(at, std::string::npos) << run.err;
  EXPECT_EQ(run.err.find('\x1b'), std::string::npos);
  EXPECT_EQ(run.err.find('\x07'), std::string::npos);
  EXPECT_NE(run.err.find("\u2026\n", at), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("nuvex review: check 'esc' completed: 0 finding(s)\n"), std::string::npos) << run.err;
  EXPECT_TRUE(
      run.err.ends_with("nuvex review: orchestrator emitted 0 finding(s) from 4 check(s) (main: skipped, 0 "
                        "finding(s))\nError: 2 of 4 review pass(es) failed, so the review is incomplete\n"))
      << run.err;

  auto legacy = review("--no-orchestrate", model_env(model));
  EXPECT_EQ(legacy.status, 1);
  EXPECT_NE(legacy.err.find("Error: --no-orchestrate cannot enforce per-check tool allowlists for: tooled; rerun "
                            "without --no-orchestrate"),
            std::string::npos)
      << legacy.err;
}

// Every form the prompts ask a child for is read, through the real command
// over a range of commits: the finding objects of the line form, `[]`, a
// list, and the findings object.
TEST_F(Review, EveryAnswerFormThePromptsAskForKeepsItsFindings) {
  const std::string danger =
      R"({"severity": "critical", "path": "danger.py", "line_start": 3, "line_end": 3, "summary": "os.system with input(): command injection", "check": "main"})";
  const auto line = [](const std::string& path, const std::string& summary) {
    return base::Json{{"severity", "high"}, {"path", path}, {"summary", summary}}.dump();
  };
  struct Case {
    std::string file;
    std::string answer;
    std::vector<std::string> printed;
  };
  const std::vector<Case> cases = {
      {"danger.py",
       danger,
       {R"({"severity":"critical","path":"danger.py","line_start":3,"line_end":3,"summary":"os.system with input(): command injection","check":"main"})"}},
      {"lines.py",
       line("lines.py", "first") + "\n" + line("lines.py", "second") + "\n",
       {R"({"severity":"high","path":"lines.py","line_start":0,"line_end":0,"summary":"first","check":"main"})",
        R"({"severity":"high","path":"lines.py","line_start":0,"line_end":0,"summary":"second","check":"main"})"}},
      {"list.py",
       "[" + line("list.py", "in a list") + "]",
       {R"({"severity":"high","path":"list.py","line_start":0,"line_end":0,"summary":"in a list","check":"main"})"}},
      {"clean.py", "[]", {}},
      {"wrapped.py",
       findings_json({base::Json::parse(line("wrapped.py", "wrapped"))}),
       {R"({"severity":"high","path":"wrapped.py","line_start":0,"line_end":0,"summary":"wrapped","check":"main"})"}},
  };
  ReviewModelServer model([&](Kind, const std::string& prompt) {
    for (const auto& c : cases)
      if (prompt.find("Path: `" + c.file + "`") != std::string::npos) return Answer{c.answer};
    return Answer{"unexpected prompt"};
  });
  fakes::commit_files(repo_, {{"danger.py", "import os\nx = input()\nos.system(x)\n"}, {"clean.py", "pass\n"}});
  fakes::commit_files(repo_, {{"lines.py", "a = 1\n"}, {"list.py", "b = 2\n"}, {"wrapped.py", "c = 3\n"}});
  auto run = review("HEAD~2...HEAD", model_env(model));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(model.total(Kind::MainPass), static_cast<int>(cases.size()));
  std::vector<std::string> want;
  for (const auto& c : cases) {
    want.insert(want.end(), c.printed.begin(), c.printed.end());
    EXPECT_NE(run.err.find(
                  fmt::format("nuvex review: main pass on '{}' completed: {} finding(s)\n", c.file, c.printed.size())),
              std::string::npos)
        << c.file << "\n"
        << run.err;
  }
  auto got = lines_of(run.out);
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(run.err.find("failed"), std::string::npos) << run.err;
}

// Words around an empty list are a finding in prose, not a clean pass: the
// pass fails, and with it the review.
TEST_F(Review, AProseAnswerHoldingAnEmptyListFailsItsPass) {
  ReviewModelServer model([](Kind, const std::string&) {
    return Answer{
        "Critical: b.py line 1 passes input() straight to os.system, a command injection. Use subprocess.run with an "
        "argument list such as [] built from validated parts."};
  });
  fakes::commit_files(repo_, {{"b.py", "import os; os.system(input())\n"}});
  auto run = review("HEAD~1...HEAD", model_env(model));
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(model.total(Kind::MainPass), 1);
  EXPECT_EQ(run.err.find("completed: 0 finding(s)"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("nuvex review: main pass on 'b.py' failed: parse check JSON: an answer of no findings must "
                         "be the empty list alone"),
            std::string::npos)
      << run.err;
}

// Untracked files whose names git would quote are each reviewed, in the
// dry run's prompt and by a pass of their own.
TEST_F(Review, EveryUntrackedFileIsReviewedWhateverItsName) {
  const std::vector<std::string> names = {"ok.py",     "say \"hi\".py",   "back\\slash.py",
                                          "tab\tnew.py", "new\nline.py", "esc\x1b[31m.py"};
  for (const auto& name : names) fakes::write_file(repo_ / name, "import os\nos.system(input())\n");
  ReviewModelServer model([](Kind, const std::string&) {
    return Answer{findings_json({base::Json{{"severity", "high"}, {"summary", "command injection"}}})};
  });

  auto dry = review("--dry-run", model_env(model));
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(static_cast<std::size_t>(std::ranges::count(lines_of(dry.out), "+os.system(input())")), names.size())
      << dry.out;

  auto run = review("", model_env(model));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(model.total(Kind::MainPass), static_cast<int>(names.size()));
  std::vector<std::string> paths;
  for (const auto& line : lines_of(run.out)) paths.push_back(base::Json::parse(line).at("path").get<std::string>());
  std::ranges::sort(paths);
  auto want = names;
  std::ranges::sort(want);
  EXPECT_EQ(paths, want) << run.out;
  EXPECT_EQ(run.err.find("skipping"), std::string::npos) << run.err;
}

// A review whose every child failed reviewed nothing: it reports each
// failure and its summary as usual and then fails, so a script cannot take
// it for a clean change.
TEST_F(Review, AReviewWhoseEveryPassFailedFailsAfterItsSummary) {
  ReviewModelServer model([](Kind, const std::string&) { return Answer{"Looks fine to me."}; });
  add_check("lint");
  change_tree();
  struct Case {
    const char* args;
    const char* summary;
  };
  for (const Case& c :
       {Case{"", "nuvex review: orchestrator emitted 0 finding(s) from 1 check(s) (main: ran, 0 finding(s))\n"},
        Case{"--checks-only", "nuvex review: orchestrator emitted 0 finding(s) from 1 check(s) (main: skipped, 0 "
                              "finding(s))\n"},
        Case{"--checks-only --quiet", ""}}) {
    SCOPED_TRACE(c.args);
    auto run = review(c.args, model_env(model));
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("nuvex review: check 'lint' failed: parse check JSON: Looks fine to me."), std::string::npos)
        << run.err;
    const std::string passes = std::string(c.args).empty() ? "4" : "1";
    EXPECT_TRUE(run.err.ends_with(std::string(c.summary) + "Error: all " + passes +
                                  " review pass(es) failed, so nothing was reviewed\n"))
        << run.err;
  }
}

TEST_F(Review, RepositoryTextInAnErrorReachesTheTerminalCleaned) {
  fakes::commit_files(repo_,
                      {{".agents/checks/esc\x1b[2J.md", "---\nname: \"esc\\e[2J\"\ntools: [read]\n---\nLook.\n"}});
  fakes::write_file(repo_ / "a.txt", "changed\n");
  auto run = review("--no-orchestrate");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Error: --no-orchestrate cannot enforce per-check tool allowlists for: esc; rerun without "
                         "--no-orchestrate"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find('\x1b'), std::string::npos);
}

// A user's own checks folder may hold a file from anywhere: one that does
// not read is skipped with a note that names it without its control
// sequences.
TEST_F(Review, ASkippedGlobalCheckIsNamedWithoutItsControlSequences) {
  ReviewModelServer model([](Kind, const std::string&) { return Answer{"{\"findings\":[]}"}; });
  fakes::write_file(root_.path() / "home" / ".config" / "agents" / "checks" /
                        ("bad" + std::string(fakes::kTitleSet) + std::string(fakes::kScreenAndClipboard) +
                         std::string(fakes::kEightBitCsi) + ".md"),
                    "no front matter\n");
  change_tree();
  auto run = review("--dry-run", model_env(model));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(fakes::raw_controls_in(run.err), std::vector<std::string>{}) << run.err;
  EXPECT_NE(run.err.find("nuvex review: skipping "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("/bad31m.md: "), std::string::npos) << run.err;
}

TEST_F(Review, LegacyModeAsksOneAgentWithTheChecksTable) {
  ReviewModelServer model([](Kind, const std::string&) { return Answer{"No issues: []"}; });
  add_check("lint");
  fakes::write_file(repo_ / "a.txt", "changed\n");
  auto run = review("--no-orchestrate --instructions 'mind the tests'", model_env(model));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("No issues: []"), std::string::npos) << run.out;
  std::vector<base::Json> turns;
  for (const auto& call : model.calls())
    if (call.path == "/v1/chat/completions" && !ReviewModelServer::names_session(call.json)) turns.push_back(call.json);
  ASSERT_EQ(turns.size(), 1u);
  const std::string prompt = ReviewModelServer::prompt_of(turns[0]);
  EXPECT_TRUE(prompt.starts_with("## Reviewer instructions\n\nmind the tests\n\nYou are reviewing")) << prompt;
  EXPECT_NE(prompt.find("| lint | <root> | <agent default> | 25 | * |  | the lint rule |"), std::string::npos)
      << prompt;
  std::string tools;
  for (const auto& tool : turns[0].value("tools", base::Json::array()))
    tools += tool["function"].value("name", "") + " ";
  EXPECT_NE(tools.find("shell"), std::string::npos) << tools;
}

TEST_F(Review, ChildrenRunWithTheResolvedModel) {
  ReviewModelServer model([](Kind, const std::string&) { return Answer{"{\"findings\":[]}"}; });
  add_check("pinned", "model: m1\n");
  fakes::write_file(repo_ / "a.txt", "changed\n");
  struct Case {
    const char* args;
    const char* check_model;
    const char* main_model;
  };
  for (const Case& c : {Case{"--model m2", "m1", "m2"}, Case{"--provider openai --model m2", "m2", "m2"},
                        Case{"--override-model m3 --model m2", "m3", "m2"}}) {
    auto run = review(c.args, model_env(model));
    ASSERT_EQ(run.status, 0) << c.args << run.err;
  }
  std::vector<std::string> check_models, main_models;
  for (const auto& call : model.calls()) {
    if (call.path != "/v1/chat/completions") continue;
    const auto prompt = ReviewModelServer::prompt_of(call.json);
    if (ReviewModelServer::names_session(call.json)) continue;
    auto& list = ReviewModelServer::kind_of(prompt) == Kind::Check ? check_models : main_models;
    list.push_back(call.json.value("model", ""));
  }
  EXPECT_EQ(check_models, (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(main_models, (std::vector<std::string>{"m2", "m2", "m2"}));
}

TEST_F(Review, AChildPastItsTimeLimitIsKilled) {
  ReviewModelServer model([](Kind kind, const std::string&) {
    return kind == Kind::Check ? Answer{.hang = true} : Answer{"{\"findings\":[]}"};
  });
  add_check("slow");
  change_tree();
  auto env = model_env(model);
  env.emplace_back("NUVEX_REVIEW_CHILD_TIMEOUT_SECS", "1");
  auto run = review("--checks-only", env);
  // Its only pass failed, so the review reviewed nothing.
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("nuvex review: check 'slow' failed: check 'slow' subprocess timed out after 1s\n"),
            std::string::npos)
      << run.err;
}

// The pids of the processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {
      stat = fakes::read_file(entry.path() / "stat");
    } catch (...) {
      continue;
    }
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
      out.push_back(std::stoi(name));
  }
  return out;
}

TEST_F(Review, SigintAndSigtermKillEveryRunningChild) {
  add_check("c1");
  add_check("c2");
  change_tree();
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    ReviewModelServer model([](Kind, const std::string&) { return Answer{.hang = true}; });
    auto env = model_env(model);
    for (auto& isolated : fakes::IsolatedGitConfig::env()) env.push_back(std::move(isolated));
    auto spec = testing::nuvex_child_spec(root_.path(), {"review"}, env);
    spec.cwd = repo_;
    spec.stdin_io = base::ChildStdio::Null;
    spec.stdout_io = base::ChildStdio::Null;
    spec.stderr_io = base::ChildStdio::Null;
    auto review = base::Child::spawn(spec);
    ASSERT_TRUE(review) << review.error().message();
    // Two checks and three files: all five children hold a model call.
    auto held = [&] { return model.total(Kind::Check) + model.total(Kind::MainPass); };
    for (int i = 0; i < 600 && held() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(held(), 5);
    const auto children = children_of(review->pid());
    ASSERT_EQ(children.size(), 5u);
    ::kill(review->pid(), sig);
    auto status = review->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, sig);
    for (pid_t child : children) EXPECT_NE(::kill(child, 0), 0) << "child " << child << " outlived the review";
  }
}

}  // namespace
}  // namespace nuvex::cli::review
