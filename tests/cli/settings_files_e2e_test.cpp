// Settings the user wrote, through the built `nuvex`: a config.yaml with a
// typo is read as empty, said once on standard error, marked by `nuvex info`
// and never replaced by a save nobody asked for; a NUVEX_MODE that names no
// mode is said once, and the headless refusal speaks in the setting's words;
// a model written by hand into a migrated file is the one in use.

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
  EXPECT_NE(run.err.find(" It is read as empty, and nuvex leaves it as it is, refusing every change of it, until you "
                         "fix it.\n"),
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

// The README's keys written by hand into a config.yaml that its first save
// already turned into a providers section: the run asks for the model
// written, `info -v` shows it, and the next save in the chat keeps it.
TEST(HandWrittenModel, ALineAppendedAfterTheMigrationIsTheModelAskedForBeforeAndAfterTheNextSave) {
  fakes::TempDir root{"hand-written-model"};
  fakes::ScriptedOpenAiServer model({fakes::OpenAiReply::text("first"), fakes::OpenAiReply::text("second")});
  const fs::path file = root.path() / "config" / "config.yaml";
  fakes::write_file(file, "NUVEX_PROVIDER: openai\nNUVEX_MODEL: gpt-4o\n");
  // No provider or model in the environment: the file decides.
  const EnvList env = {{"OPENAI_API_KEY", "test-key"},
                       {"OPENAI_HOST", model.origin()},
                       {"NUVEX_TELEMETRY_ENABLED", "false"},
                       {"NUVEX_DISABLE_SESSION_NAMING", "true"},
                       {"NUVEX", NUVEX_BINARY}};
  auto chat = [&](const std::string& mode) {
    const std::string script = "printf '/mode " + mode + "\\n/exit\\n' | \"$NUVEX\" session --no-profile";
    auto run = run_nuvex(root.path(), {"-c", script}, env, "/bin/sh");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Nuvex mode set to '" + mode + "'"), std::string::npos) << run.out;
  };
  chat("approve");
  ASSERT_EQ(fakes::read_file(file).find("NUVEX_MODEL"), std::string::npos) << fakes::read_file(file);

  fakes::write_file(file, fakes::read_file(file) + "NUVEX_MODEL: gpt-4o-mini\n");
  auto run = run_nuvex(root.path(), {"run", "-q", "--no-profile", "-t", "hi"}, env);
  EXPECT_EQ(run.status, 0) << run.err;
  auto info = run_nuvex(root.path(), {"info", "-v"}, env);
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("NUVEX_MODEL: gpt-4o-mini\n"), std::string::npos) << info.out;

  chat("auto");
  const std::string saved = fakes::read_file(file);
  EXPECT_NE(saved.find("model: gpt-4o-mini"), std::string::npos) << saved;
  run = run_nuvex(root.path(), {"run", "-q", "--no-profile", "-t", "hi"}, env);
  EXPECT_EQ(run.status, 0) << run.err;

  const auto calls = model.calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) EXPECT_EQ(call.json.value("model", ""), "gpt-4o-mini") << call.body;
}

}  // namespace
}  // namespace nuvex::cli::testing
