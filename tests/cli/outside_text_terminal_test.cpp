// Names, titles and failures that come from files, servers or the model, as
// the commands that show them write them to a colour terminal: the words
// stay, the control sequences in them never reach the terminal.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "fakes/loopback_server.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/pty.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/terminal_controls.hpp"
#include "fakes/tmux_screen.hpp"

namespace nuvex::cli::testing {
namespace {

namespace fs = std::filesystem;

const std::string kYamlHostile = "Daily" + std::string(fakes::kYamlTitleSet) + " plan " +
                                 std::string(fakes::kYamlScreenAndClipboard) + " now " +
                                 std::string(fakes::kYamlEightBitCsi);
const std::string kJsonHostile = "Daily" + std::string(fakes::kJsonTitleSet) + " plan " +
                                 std::string(fakes::kJsonScreenAndClipboard) + " now " +
                                 std::string(fakes::kJsonEightBitCsi);
// What is left of either once cleaned.
constexpr std::string_view kShown = "Daily plan  now 31m";

// An OpenAI-compatible host that refuses every request with a message of
// the hostile text.
class RefusingHost {
 public:
  RefusingHost()
      : server_([](httplib::Server& s, const base::CancellationToken&) {
          s.Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
            res.status = 400;
            res.set_content(R"({"error":{"message":")" + kJsonHostile + R"(","type":"invalid_request_error"}})",
                            "application/json");
          });
        }) {}
  EnvList env() const {
    return {{"NUVEX_PROVIDER", "openai"},
            {"NUVEX_MODEL", "gpt-4o"},
            {"OPENAI_API_KEY", "sk-test"},
            {"OPENAI_HOST", server_.origin()},
            {"NUVEX_TELEMETRY_ENABLED", "false"}};
  }

 private:
  fakes::LoopbackServer server_;
};

struct Door {
  const char* what;
  // Writes what the command reads into the settings root or the work folder.
  std::function<void(const fs::path& root, const fs::path& work)> arrange;
  std::string args;  // after `nuvex`, for the shell
  std::string expected;
};

TEST(OutsideTextOnATerminal, EachDoorShowsTheWordsWithoutTheControlSequences) {
  RefusingHost host;
  const std::string recipe = "version: 1.0.0\ntitle: \"" + kYamlHostile + "\"\ndescription: \"About " + kYamlHostile +
                             "\"\nprompt: Say hello.\n";
  const std::vector<Door> doors = {
      {"recipe list", [&](const fs::path&, const fs::path& work) { fakes::write_file(work / "r.yaml", recipe); },
       "recipe list -v", "    Title: " + std::string(kShown) + "\r\n"},
      {"recipe link", [&](const fs::path&, const fs::path& work) { fakes::write_file(work / "r.yaml", recipe); },
       "recipe deeplink r.yaml", "Generated deeplink for: " + std::string(kShown) + "\r\n"},
      {"recipe explanation", [&](const fs::path&, const fs::path& work) { fakes::write_file(work / "r.yaml", recipe); },
       "run --recipe r.yaml --explain", "   About " + std::string(kShown) + "\r\n"},
      {"scheduled job",
       [&](const fs::path& root, const fs::path& work) {
         fakes::write_file(work / "r.yaml", recipe);
         // The store's file as the model's scheduling tool or a hand could leave it.
         const std::string copy = (root / "data" / "scheduled_recipes" / "job.yaml").string();
         fakes::write_file(root / "data" / "scheduled_recipes" / "job.yaml", recipe);
         fakes::write_file(root / "data" / "schedule.json",
                           R"([{"id":")" + kJsonHostile + R"(","source":")" + copy +
                               R"(","cron":"0 0 * * *","last_run":null,"currently_running":false,"paused":false})"
                               "]");
       },
       "schedule list", "- ID: " + std::string(kShown) + "\r\n"},
      {"provider check", [](const fs::path&, const fs::path&) {}, "info --check", std::string(kShown)},
      {"failed run", [](const fs::path&, const fs::path&) {}, "run -q -t hi", std::string(kShown)},
  };
  for (const auto& door : doors) {
    SCOPED_TRACE(door.what);
    fakes::TempDir root("nuvex-outside-text");
    const fs::path work = root.path() / "work";
    fs::create_directories(work);
    door.arrange(root.path(), work);
    EnvList env = host.env();
    env.emplace_back("NUVEX", NUVEX_BINARY);
    fakes::PtyProcess::Options options;
    options.argv = {"/bin/sh", "-c", "cd " + fakes::shell_quote(work.native()) + " && exec \"$NUVEX\" " + door.args};
    options.columns = 200;
    options.env = nuvex_env_set(root.path(), env);
    options.env_remove = nuvex_env_removed();
    fakes::PtyProcess pty(options);
    ASSERT_TRUE(pty.wait(fakes::PtyProcess::Ms(60000))) << pty.output();
    const std::string& shown = pty.output();
    EXPECT_EQ(fakes::raw_controls_in(shown), std::vector<std::string>{}) << shown;
    EXPECT_NE(shown.find(door.expected), std::string::npos) << shown;
  }
}

}  // namespace
}  // namespace nuvex::cli::testing
