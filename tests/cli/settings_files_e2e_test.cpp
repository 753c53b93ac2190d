// Settings the user wrote, through the built `nuvex`: a config.yaml with a
// typo is read as empty, said once on standard error, marked by `nuvex info`
// and never replaced by a save nobody asked for; a NUVEX_MODE that names no
// mode is said once, and the headless refusal speaks in the setting's words.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/scripted_openai_server.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::cli::testing {
namespace {

namespace fs = std::filesystem;

std::size_t occurrences(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// A working config.yaml with one line appended that does not parse.
constexpr std::string_view kTypoedConfig =
    "active_provider: openai\n"
    "providers:\n"
    "  openai:\n"
    "    configured: true\n"
    "    model: gpt-4o\n"
    "OPENAI_HOST: http://127.0.0.1:9\n"
    "NUVEX_MODE: smart_approve\n"
    "NUVEX_TELEMETRY_ENABLED: false\n"
    "gateway_pairings:\n"
    "  - platform: telegram\n"
    "    user_id: '42'\n"
    "providers: [unclosed\n";

class TypoedConfig : public ::testing::Test {
 protected:
  TypoedConfig() {
    fakes::write_file(config_file(), kTypoedConfig);
    // An installed plugin, which discovery would record in the settings.
    fakes::write_file(root_.path() / ".agents" / "plugins" / "demo" / "skills" / "hello" / "SKILL.md",
                      "---\nname: demo:hello\ndescription: Says hello\n---\nGreet the user.\n");
  }
  fs::path config_file() const { return root_.path() / "config" / "config.yaml"; }

  fakes::TempDir root_{"typoed-config"};
};

TEST_F(TypoedConfig, ARunLeavesTheFileAsWrittenAndSaysOnceThatItWasReadAsEmpty) {
  auto run = run_nuvex(root_.path(), {"run", "-q", "-t", "hi"});
  EXPECT_NE(run.status, 0) << run.err;
  EXPECT_EQ(fakes::read_file(config_file()), kTypoedConfig);
  EXPECT_FALSE(fs::exists(config_file().native() + ".corrupt"));
  const std::string head = "Warning: config file \"" + config_file().string() + "\" does not parse: ";
  EXPECT_EQ(occurrences(run.err, head), 1u) << run.err;
  EXPECT_NE(run.err.find(" It is read as empty, and nuvex leaves it as it is until you fix it or change a setting.\n"),
            std::string::npos)
      << run.err;
  // The log has the details; the terminal has the one line above.
  EXPECT_EQ((run.out + run.err).find("Failed to load config"), std::string::npos) << run.out << run.err;
  bool logged = false;
  for (const auto& line : log_lines(root_.path()))
    logged = logged || line["fields"].value("message", "").starts_with("Failed to load config");
  EXPECT_TRUE(logged);
}

TEST_F(TypoedConfig, InfoMarksTheFileAsNotParsing) {
  auto info = run_nuvex(root_.path(), {"info"});
  ASSERT_EQ(info.status, 0) << info.err;
  std::string line;
  for (std::size_t at = info.out.find("Config yaml:"); at != std::string::npos;) {
    line = info.out.substr(at, info.out.find('\n', at) - at);
    break;
  }
  EXPECT_NE(line.find(config_file().string()), std::string::npos) << info.out;
  EXPECT_NE(line.find("does not parse, read as empty: "), std::string::npos) << info.out;
  EXPECT_EQ(fakes::read_file(config_file()), kTypoedConfig);
}

// Approve fails closed, but a value that names no mode is said, with the
// names it could have been, once however often it is read.
TEST(InvalidNuvexMode, AHeadlessToolTurnWarnsOnceWithTheModesAndRefusesInTheSettingsWords) {
  for (const char* value : {"Auto", "yolo", "smart-approve"}) {
    SCOPED_TRACE(value);
    fakes::TempDir root{"invalid-mode"};
    const base::Json arguments = {{"command", "touch " + (root.path() / "ran").native()}};
    fakes::ScriptedOpenAiServer model({fakes::OpenAiReply::tool_call("call_1", "developer__shell", arguments.dump())});
    auto run = run_nuvex(root.path(), {"run", "-q", "-t", "hi", "--no-profile", "--with-builtin", "developer"},
                         {{"NUVEX_PROVIDER", "openai"},
                          {"NUVEX_MODEL", "gpt-4o"},
                          {"OPENAI_API_KEY", "sk-test"},
                          {"OPENAI_HOST", model.origin()},
                          {"NUVEX_TELEMETRY_ENABLED", "false"},
                          {"NUVEX_MODE", value}});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_FALSE(fs::exists(root.path() / "ran"));
    const std::string warning = "Warning: NUVEX_MODE=" + std::string(value) +
                                " is not a mode; the modes are auto, approve, smart_approve and chat. nuvex works in "
                                "approve mode, which asks before each tool call, until it names one of them.\n";
    EXPECT_EQ(occurrences(run.err, "NUVEX_MODE=" + std::string(value)), 1u) << run.err;
    EXPECT_NE(run.err.find(warning), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Error: Tool approval required in non-interactive mode with NUVEX_MODE=approve. This is an "
                           "invalid configuration — the approve and smart_approve modes require an interactive "
                           "terminal. Use NUVEX_MODE=auto for headless sessions."),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("NuvexMode::"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace nuvex::cli::testing
