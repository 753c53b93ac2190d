#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "acp/config_agent.hpp"

namespace nuvex::acp {
namespace {

namespace fs = std::filesystem;
using base::Json;

const fs::path kClaudeFixture = fs::path(NUVEX_FIXTURES_DIR) / "onboarding" / "claude_vodever_config.json";

class OnboardingTest : public config_testing::ConfigAgentTest {
 protected:
  static fs::path claude_file() {
    return fakes::SettingsRoot::home() / ".config" / "Claude" / "claude_vodever_config.json";
  }
  // The other installation's settings folder.
  static fs::path other_dir() { return fakes::SettingsRoot::home() / ".config" / "nuvex"; }
  static fs::path other_config() { return other_dir() / "config.yaml"; }

  void install_claude_fixture() {
    fs::create_directories(claude_file().parent_path());
    fs::copy_file(kClaudeFixture, claude_file());
  }
  // Another installation with a provider, two extensions, secrets and two
  // skills, one of them only reachable through a symbolic link.
  void install_other_installation() {
    fakes::write_file(other_config(),
                      "NUVEX_PROVIDER: ' anthropic '\nNUVEX_MODEL: claude-x\n"
                      "extensions:\n"
                      "  search: {type: builtin, name: search, enabled: true}\n"
                      "  files: {type: stdio, name: files, cmd: files-server, args: [], enabled: true}\n");
    fakes::write_file(other_dir() / "secrets.yaml", "ANTHROPIC_API_KEY: sk-ant-1\n");
    fakes::write_file(other_dir() / "skills" / "review" / "SKILL.md", "# review\n");
    fakes::write_file(other_dir() / "skills" / "review" / "notes" / "a.txt", "a\n");
    fakes::write_file(other_dir() / "elsewhere" / "linked" / "SKILL.md", "# linked\n");
    fs::create_directory_symlink(other_dir() / "elsewhere" / "linked", other_dir() / "skills" / "linked");
    fs::create_directories(other_dir() / "skills" / "no-skill-file");
  }

  Json scan(Json params = Json::object()) { return ok("onboarding/import/scan", std::move(params)); }
  Json apply(std::vector<std::string> ids, bool enable = false) {
    return ok("onboarding/import/apply", Json{{"candidateIds", ids}, {"enableImportedExtensions", enable}});
  }
  static std::string claude_id() { return "claude_vodever:" + claude_file().string(); }
  static std::string other_id() { return "nuvex_config:" + other_config().string(); }
};

TEST_F(OnboardingTest, ScanDescribesEachSourceAndSortsByDisplayName) {
  install_claude_fixture();
  install_other_installation();
  write_config("");
  const Json candidates = scan()["candidates"];
  ASSERT_EQ(candidates.size(), 3u) << candidates.dump();
  EXPECT_EQ(
      candidates[0],
      (Json{
          {"id", claude_id()},
          {"sourceKind", "claude_vodever"},
          {"displayName", "Claude Vodever tools"},
          {"path", claude_file().string()},
          {"counts",
           {{"providers", 0}, {"extensions", 3}, {"sessions", 0}, {"skills", 0}, {"projects", 0}, {"preferences", 0}}},
          {"warnings", {"Claude MCP server 'broken' has no command."}}}));
  // The running configuration is a candidate too, then the other installation.
  EXPECT_EQ(candidates[1]["id"], "nuvex_config:" + config_file().string());
  EXPECT_EQ(candidates[1]["counts"]["providers"], 0);
  EXPECT_EQ(candidates[2]["id"], other_id());
  EXPECT_EQ(candidates[2]["displayName"], "Existing Nuvex configuration");
  EXPECT_EQ(candidates[2]["counts"]["providers"], 1);
  EXPECT_EQ(candidates[2]["counts"]["extensions"], 2);
  // The linked skill counts here.
  EXPECT_EQ(candidates[2]["counts"]["skills"], 2);

  const Json only_claude = scan(Json{{"sources", {"claude_vodever"}}})["candidates"];
  ASSERT_EQ(only_claude.size(), 1u);
  EXPECT_EQ(only_claude[0]["id"], claude_id());
}

TEST_F(OnboardingTest, AnApplyTakesOnlyWhatTheLastScanOffered) {
  install_claude_fixture();
  const std::vector<std::string> ids = {claude_id(), "claude_vodever:/etc/hostname", "nuvex_config:", "other:x"};
  Json answer = apply(ids);
  EXPECT_EQ(answer["warnings"],
            (Json{"Skipped unknown import candidate: " + ids[0], "Skipped unknown import candidate: " + ids[1],
                  "Skipped unknown import candidate: " + ids[2], "Skipped unknown import candidate: " + ids[3]}));
  EXPECT_EQ(answer["imported"]["extensions"], 0);
  EXPECT_FALSE(fs::exists(config_file()));

  // A later scan that no longer finds the file takes the offer back.
  scan();
  fs::remove(claude_file());
  scan();
  fakes::write_file(claude_file(), fakes::read_file(kClaudeFixture));
  EXPECT_EQ(apply({claude_id()})["warnings"], Json::array({"Skipped unknown import candidate: " + claude_id()}));
}

TEST_F(OnboardingTest, ClaudeServersAreImportedSwitchedOffUnlessAskedFor) {
  install_claude_fixture();
  scan();
  const Json answer = apply({claude_id()});
  EXPECT_EQ(answer["imported"]["extensions"], 2);
  // "Git Hub" and "github" share a key: the first is taken.
  EXPECT_EQ(answer["skipped"]["extensions"], 1);
  EXPECT_EQ(answer["warnings"], (Json{"Claude MCP server 'broken' has no command.",
                                      "Imported Claude Vodever MCP servers are disabled by default."}));
  EXPECT_FALSE(answer.contains("providerDefaults"));

  const Json stored = settings()["extensions"];
  const Json github = stored["github"];
  EXPECT_EQ(github["enabled"], false);
  EXPECT_EQ(github["type"], "stdio");
  EXPECT_EQ(github["name"], "Git Hub");
  EXPECT_EQ(github["cmd"], "npx");
  EXPECT_EQ(github["description"], "Imported from Claude Vodever");
  EXPECT_EQ(github["timeout"], 300);
  // The server's token goes to the secret store; the entry only names it.
  EXPECT_TRUE(!github.contains("envs") || github["envs"].empty()) << github.dump();
  EXPECT_EQ(github["env_keys"], Json::array({"GITHUB_TOKEN"}));
  EXPECT_EQ(secrets()["GITHUB_TOKEN"], "ghp-example");
  EXPECT_EQ(stored["notes"]["args"], Json::array({"--stdio"}));
  EXPECT_FALSE(stored.contains("broken"));

  // Applied again, everything is there already.
  const Json again = apply({claude_id()});
  EXPECT_EQ(again["imported"]["extensions"], 0);
  EXPECT_EQ(again["skipped"]["extensions"], 3);
}

TEST_F(OnboardingTest, ImportedExtensionsAreSwitchedOnWhenTheClientAsks) {
  install_claude_fixture();
  install_other_installation();
  scan();
  const Json answer = apply({claude_id(), other_id()}, /*enable=*/true);
  EXPECT_EQ(
      std::ranges::count(answer["warnings"], Json("Imported Claude Vodever MCP servers are disabled by default.")), 0);
  const Json stored = settings()["extensions"];
  EXPECT_EQ(stored["github"]["enabled"], true);
  EXPECT_EQ(stored["search"]["enabled"], true);
}

TEST_F(OnboardingTest, AnotherInstallationBringsItsProviderExtensionsSecretsAndSkills) {
  install_other_installation();
  write_config("extensions:\n  files: {type: stdio, name: files, cmd: mine, args: [], enabled: true}\n");
  scan();
  const Json answer = apply({other_id()});
  EXPECT_EQ(
      answer["imported"],
      (Json{{"providers", 1}, {"extensions", 1}, {"sessions", 0}, {"skills", 1}, {"projects", 0}, {"preferences", 0}}));
  EXPECT_EQ(answer["skipped"]["extensions"], 1);
  EXPECT_EQ(answer["skipped"]["skills"], 0);
  EXPECT_EQ(answer["warnings"], Json::array({"Session history already lives in the Nuvex data store when available."}));
  EXPECT_EQ(answer["providerDefaults"], (Json{{"providerId", "anthropic"}, {"modelId", "claude-x"}}));

  const Json values = settings();
  EXPECT_EQ(values["active_provider"], "anthropic");
  EXPECT_EQ(values["providers"]["anthropic"]["model"], "claude-x");
  // The entry already there is not touched; the new one comes switched off.
  EXPECT_EQ(values["extensions"]["files"]["cmd"], "mine");
  EXPECT_EQ(values["extensions"]["search"]["enabled"], false);
  EXPECT_EQ(secrets()["ANTHROPIC_API_KEY"], "sk-ant-1");
  // The real skill folder is copied whole; the linked one is not.
  EXPECT_EQ(fakes::read_file(config_dir() / "skills" / "review" / "SKILL.md"), "# review\n");
  EXPECT_EQ(fakes::read_file(config_dir() / "skills" / "review" / "notes" / "a.txt"), "a\n");
  EXPECT_FALSE(fs::exists(config_dir() / "skills" / "linked"));

  // A second time the skill is there already.
  EXPECT_EQ(apply({other_id()})["skipped"]["skills"], 1);
}

TEST_F(OnboardingTest, TheRunningConfigurationImportedIntoItselfChangesNothingButItsSecrets) {
  write_config("NUVEX_PROVIDER: groq\nextensions:\n  search: {type: builtin, name: search, enabled: true}\n");
  write_secrets("GROQ_API_KEY: gsk-1\n");
  fakes::write_file(config_dir() / "skills" / "mine" / "SKILL.md", "# mine\n");
  scan();
  const Json answer = apply({"nuvex_config:" + config_file().string()});
  EXPECT_EQ(answer["imported"]["providers"], 1);
  EXPECT_EQ(answer["imported"]["extensions"], 0);
  EXPECT_EQ(answer["skipped"]["extensions"], 1);
  EXPECT_EQ(answer["skipped"]["skills"], 1);
  EXPECT_EQ(answer["providerDefaults"], (Json{{"providerId", "groq"}, {"modelId", nullptr}}));
  EXPECT_EQ(settings()["extensions"]["search"]["enabled"], true);
  EXPECT_EQ(settings()["active_provider"], "groq");
  EXPECT_EQ(secrets(), (Json{{"GROQ_API_KEY", "gsk-1"}}));
  EXPECT_EQ(fakes::read_file(config_dir() / "skills" / "mine" / "SKILL.md"), "# mine\n");
}

TEST_F(OnboardingTest, AModelWithoutAProviderIsCountedButNotImported) {
  fakes::write_file(other_config(), "NUVEX_MODEL: m\n");
  const Json candidates = scan()["candidates"];
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0]["counts"]["providers"], 1);
  const Json answer = apply({other_id()});
  EXPECT_EQ(answer["imported"]["providers"], 0);
  EXPECT_FALSE(answer.contains("providerDefaults"));
  EXPECT_FALSE(settings().contains("active_provider"));
}

TEST_F(OnboardingTest, ACandidateThatFailsPartWayKeepsWhatItWroteAndReportsOnlyTheFailure) {
  install_other_installation();
  fakes::write_file(other_dir() / "secrets.yaml", "key: [unclosed\n");
  scan();
  const Json answer = apply({other_id()});
  ASSERT_EQ(answer["warnings"].size(), 1u) << answer.dump();
  const std::string warning = answer["warnings"][0];
  EXPECT_TRUE(warning.starts_with("Skipped Nuvex configuration import at " + other_config().string() + ": "))
      << warning;
  EXPECT_EQ(answer["imported"]["providers"], 0);
  EXPECT_FALSE(answer.contains("providerDefaults"));
  // Written before the failure, and kept.
  EXPECT_EQ(settings()["active_provider"], "anthropic");
  EXPECT_TRUE(settings()["extensions"].contains("search"));
  EXPECT_FALSE(fs::exists(config_dir() / "skills"));
}

TEST_F(OnboardingTest, AClaudeFileThatDoesNotFitIsNoCandidate) {
  fakes::write_file(claude_file(), R"({"mcpServers": {"x": {"command": 5}}})");
  EXPECT_EQ(scan(Json{{"sources", {"claude_vodever"}}})["candidates"], Json::array());
  fakes::write_file(claude_file(), R"({"mcpServers": {}})");
  EXPECT_EQ(scan(Json{{"sources", {"claude_vodever"}}})["candidates"], Json::array());
  fakes::write_file(claude_file(), R"({"mcpServers": [1]})");
  EXPECT_EQ(scan(Json{{"sources", {"claude_vodever"}}})["candidates"], Json::array());
}

}  // namespace
}  // namespace nuvex::acp
