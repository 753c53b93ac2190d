// The command lines of README.md as a reader types them, run against the
// built `nuvex` and a loopback model in a settings root of their own.
//
// The README's fenced blocks say what becomes of them by their info string:
// "sh" is run; "sh interactive", "sh network" and "sh build" are shown only
// (they need a terminal, the internet or a whole build); a block with
// "file=PATH" is written to PATH in the work folder at its place, as the
// text tells the reader to save it. Every run block goes, in order, into one
// shell script (so the exports of one reach the next), which must exit 0.
// The model's address reaches the commands through the variable the README
// documents for it: an `export OPENAI_HOST=...` line gets the fake's origin.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/session/e2e/loopback_model.hpp"

namespace nuvex::cli {
namespace {

namespace fs = std::filesystem;

struct Block {
  int line = 0;  // of the opening fence, 1-based
  std::vector<std::string> info;
  std::string body;
};

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

std::vector<Block> fenced_blocks(const std::string& markdown) {
  std::vector<Block> blocks;
  std::istringstream in(markdown);
  std::optional<Block> open;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (!line.starts_with("```")) {
      if (open) open->body += line + "\n";
      continue;
    }
    if (open) {
      blocks.push_back(std::move(*open));
      open.reset();
    } else {
      open = Block{number, words(std::string_view(line).substr(3)), {}};
    }
  }
  EXPECT_FALSE(open) << "README.md: the block opened at line " << open->line << " is never closed";
  return blocks;
}

std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// `export NAME=...` lines of `body` with NAME in `values` set to that value.
std::string substituted(const std::string& body, const std::map<std::string, std::string>& values) {
  std::string out;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    for (const auto& [name, value] : values) {
      if (line.starts_with("export " + name + "=")) line = "export " + name + "=" + single_quoted(value);
    }
    out += line + "\n";
  }
  return out;
}

struct ReadmeScript {
  std::string text;
  std::vector<std::string> run_lines;  // the command lines of the run blocks, as written
};

ReadmeScript script_of(const std::vector<Block>& blocks, const std::map<std::string, std::string>& values) {
  static const std::set<std::string> kShownOnly = {"interactive", "network", "build"};
  ReadmeScript script;
  for (const auto& block : blocks) {
    if (block.info.empty()) continue;
    std::optional<std::string> file;
    for (const auto& word : block.info)
      if (word.starts_with("file=")) file = word.substr(5);
    if (file) {
      EXPECT_FALSE(fs::path(*file).is_absolute() || file->find("..") != std::string::npos)
          << "README.md line " << block.line << ": a file block must name a path inside the work folder";
      script.text +=
          "mkdir -p " +
          single_quoted(fs::path(*file).parent_path().empty() ? "." : fs::path(*file).parent_path().string()) +
          "\ncat > " + single_quoted(*file) + " <<'README_FILE_END'\n" + block.body + "README_FILE_END\n";
      continue;
    }
    if (block.info[0] != "sh") continue;
    if (block.info.size() > 1) {
      EXPECT_TRUE(block.info.size() == 2 && kShownOnly.contains(block.info[1]))
          << "README.md line " << block.line << ": unknown marks on a sh block";
      continue;
    }
    script.text += "echo '>>> README.md line " + std::to_string(block.line) + "' >&2\n";
    script.text += substituted(block.body, values);
    std::istringstream in(block.body);
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && !line.starts_with("#")) script.run_lines.push_back(line);
  }
  return script;
}

class ReadmeCommands : public LoopbackModel {};

TEST_F(ReadmeCommands, RunAsWrittenAgainstALoopbackModel) {
  const auto blocks = fenced_blocks(fakes::read_file(NUVEX_README));
  const auto script = script_of(blocks, {{"OPENAI_HOST", server_.origin()}});

  // The quick start must itself say how to reach a provider, and the
  // commands it promises must be among those that run.
  auto runs = [&](std::string_view needle) {
    return std::ranges::any_of(script.run_lines, [&](const auto& l) { return l.find(needle) != std::string::npos; });
  };
  for (const char* needle : {"export NUVEX_PROVIDER=", "export NUVEX_MODEL=", "export OPENAI_API_KEY=",
                             "export OPENAI_HOST=", "nuvex run -t", "--output-format json",
                             "--output-format stream-json", "nuvex session list", "nuvex session export",
                             "nuvex session import", "nuvex run --recipe", "nuvex skills list", "nuvex schedule add"})
    EXPECT_TRUE(runs(needle)) << "no README command runs " << needle;

  const fs::path bin = root_.path() / "bin";
  fs::create_directories(bin);
  fs::create_symlink(NUVEX_BINARY, bin / "nuvex");
  const fs::path work = root_.path() / "work";
  fs::create_directories(work);

  const char* path = std::getenv("PATH");
  // Nothing but the loopback model is reachable: any other address goes to
  // a proxy that is not there, while loopback never takes a proxy.
  const std::string nowhere = "http://127.0.0.1:9";
  testing::EnvList env = {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
                          {"OPENAI_HOST", server_.origin()},
                          {"NUVEX_TELEMETRY_ENABLED", "false"},
                          {"http_proxy", nowhere},
                          {"https_proxy", nowhere},
                          {"HTTPS_PROXY", nowhere},
                          {"ALL_PROXY", nowhere}};
  // A review's children ask for findings: a review in which no pass could
  // read its answer has reviewed nothing and fails.
  answer_ = [](const httplib::Request& req, httplib::Response& res) {
    if (req.body.find(R"({\"findings\":[]})") == std::string::npos) return false;
    res.set_content(fakes::chat_event(R"({\"findings\":[]})") + fakes::kChatEnd, "text/event-stream");
    return true;
  };
  const auto run = testing::run_nuvex(
      root_.path(), {"-e", "-x", "-c", "cd " + single_quoted(work.string()) + "\n" + script.text}, env, "/bin/sh");
  EXPECT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_GT(requests_.load(), 0);
}

}  // namespace
}  // namespace nuvex::cli
