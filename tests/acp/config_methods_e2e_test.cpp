// The configuration methods through `nuvex acp`, driven by the protocol
// library's own client (config_methods.mjs, run with node).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/yaml.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::acp {
namespace {

namespace fs = std::filesystem;

const fs::path kScripts = fs::path(NUVEX_FIXTURES_DIR).parent_path() / "acp";

base::Json read_yaml(const fs::path& path) { return base::yaml_to_json(fakes::read_file(path)).value(); }

TEST(ConfigMethodsEndToEnd, SecretsStayMaskedAndEveryChangeLandsInTheFiles) {
  fakes::TempDir root("config-methods-e2e");
  const fs::path config_dir = root.path() / "config";
  fakes::write_file(config_dir / "config.yaml", "active_provider: openai\nOPENAI_API_KEY: sk-in-the-settings-file\n");
  fakes::write_file(config_dir / "secrets.yaml",
                    "TWENTY_CHARACTERS: abcdefghijklmnopqrst\n"
                    "OPENAI_API_KEY: sk-abcdefghijklmnopq\n");
  const fs::path claude = root.path() / "home" / ".config" / "Claude" / "claude_vodever_config.json";
  fs::create_directories(claude.parent_path());
  fs::copy_file(fs::path(NUVEX_FIXTURES_DIR) / "onboarding" / "claude_vodever_config.json", claude);
  const fs::path record = root.path() / "record";
  const std::vector<std::string> args = {
      (kScripts / "config_methods.mjs").string(), "--record", record.string(), "--", NUVEX_BINARY, "acp"};
  const auto run = cli::testing::run_nuvex(root.path(), args, {{"NUVEX_NPM_DIR", NUVEX_NPM_DIR}}, "node");
  ASSERT_EQ(run.status, 0) << run.err << "\nagent's standard error:\n" << fakes::read_file(record / "agent.stderr");

  const base::Json settings = read_yaml(config_dir / "config.yaml");
  EXPECT_EQ(settings["active_provider"], "openai");
  EXPECT_EQ(settings["providers"]["openai"]["model"], "gpt-4o-mini");
  EXPECT_FALSE(settings.contains("NUVEX_MODEL"));
  const base::Json secrets = read_yaml(config_dir / "secrets.yaml");
  EXPECT_EQ(secrets["OPENAI_API_KEY"], "sk-abcdefghijklmnopq");
  EXPECT_EQ(secrets["FILES_TOKEN"], "tok-1");
  EXPECT_EQ(settings["extensions"]["files"]["env_keys"], base::Json::array({"FILES_TOKEN"}));
  EXPECT_EQ(fakes::read_file(config_dir / "config.yaml").find("tok-1"), std::string::npos);
  // Imported from the other program, switched off.
  EXPECT_EQ(settings["extensions"]["github"]["enabled"], false);
  EXPECT_EQ(settings["extensions"]["notes"]["cmd"], "notes-server");
}

// The editor's changes over a file that does not parse, or whose extensions
// section is a list, are answered with errors, and the file keeps its bytes
// (the list also through a change of another setting).
TEST(ConfigMethodsEndToEnd, ChangesOverAFileOrSectionThatDoesNotReadAreRefusedAndTheFileKept) {
  const std::pair<std::string, std::string> cases[] = {
      {"typo", "NUVEX_MAX_TURNS: 3\nextensions:\n  dev:\n    enabled: true\n   type: builtin\n"},
      {"list", "extensions:\n  - name: github\n    type: stdio\n    cmd: gh-mcp-server --stdio\n"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    fakes::TempDir root("config-refusals-e2e");
    const fs::path file = root.path() / "config" / "config.yaml";
    fakes::write_file(file, text);
    const fs::path record = root.path() / "record";
    const std::vector<std::string> args = {
        (kScripts / "config_refusals.mjs").string(), "--record", record.string(), "--", NUVEX_BINARY, "acp"};
    const auto run =
        cli::testing::run_nuvex(root.path(), args, {{"NUVEX_NPM_DIR", NUVEX_NPM_DIR}, {"CONFIG_CASE", name}}, "node");
    ASSERT_EQ(run.status, 0) << run.err << "\nagent's standard error:\n" << fakes::read_file(record / "agent.stderr");
    if (name == "typo") {
      EXPECT_EQ(fakes::read_file(file), text);
    } else {
      const base::Json settings = read_yaml(file);
      EXPECT_EQ(settings["NUVEX_MAX_TURNS"], 41);
      EXPECT_EQ(settings["extensions"], base::yaml_to_json(text).value()["extensions"]);
    }
    EXPECT_FALSE(fs::exists(file.string() + ".corrupt"));
  }
}

}  // namespace
}  // namespace nuvex::acp
