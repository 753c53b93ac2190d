#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/yaml.hpp"
#include "fakes/settings_root.hpp"
#include "store/config/config.hpp"
#include "store/config/providers_section.hpp"

namespace nuvex::config {
namespace {

namespace fs = std::filesystem;
using conversation::NuvexMode;
using fakes::write_file;
using provider_types::ThinkingEffort;

constexpr const char* kEnvVars[] = {
    "NUVEX_MODE",           "NUVEX_PROVIDER",          "NUVEX_MODEL",
    "ACTIVE_PROVIDER",      "PROVIDERS",               "NUVEX_DOCS_ROOT",
    "NUVEX_CONTEXT_LIMIT",  "NUVEX_THINKING_EFFORT",   "CLAUDE_THINKING_TYPE",
    "CLAUDE_THINKING_ENABLED", "GEMINI3_THINKING_LEVEL", "NUVEX_PROMPT_EDITOR",
    "NUVEX_PROMPT_EDITOR_ALWAYS", "NUVEX_MAX_ACTIVE_AGENTS", "NUVEX_DISABLE_SESSION_NAMING",
    "CODEX_SKIP_GIT_CHECK", "CURSOR_AGENT_COMMAND",    "CODEX_COMMAND",
    "CLAUDE_CODE_COMMAND",  "GEMINI_CLI_COMMAND",      "CHATGPT_CODEX_REASONING_EFFORT",
};

class NamedSettingsTest : public fakes::SettingsRootTest {
 protected:
  void SetUp() override {
    root_ = root();
    for (const char* name : kEnvVars) ::unsetenv(name);
    system_ = root_ / "etc" / "config.yaml";
    user_ = root_ / "config" / "config.yaml";
    config_ = std::make_unique<Config>(std::vector<fs::path>{system_, user_}, FileStorage{root_ / "secrets.yaml"});
  }
  void TearDown() override {
    for (const char* name : kEnvVars) ::unsetenv(name);
  }

  Json user_values() const {
    Json values = base::yaml_to_json(fakes::read_file(user_)).value();
    values.erase("extensions");
    return values;
  }

  fs::path root_, system_, user_;
  std::unique_ptr<Config> config_;
};

// Renders a result as "ok <value>" or the error's debug form, so that one
// table covers every accessor whatever its type.
template <class T>
std::string show(const ConfigResult<T>& r) {
  if (!r) return r.error().debug();
  if constexpr (requires { r->has_value(); }) {
    if (!*r) return "ok none";
    return fmt::format("ok {}", **r);
  } else if constexpr (requires { r->command; }) {
    return fmt::format("ok {}", r->command);
  } else if constexpr (std::is_same_v<T, NuvexMode>) {
    return fmt::format("ok {}", conversation::to_string(*r));
  } else {
    return fmt::format("ok {}", *r);
  }
}

TEST_F(NamedSettingsTest, EachAccessorReadsItsKey) {
  using Read = std::function<std::string(const Config&)>;
  struct Case {
    const char* key;
    Read read;
    std::optional<const char*> env;
    std::optional<const char*> file;  // the value as written in YAML
    std::string want;
  };
  const Read mode = [](const Config& c) { return show(c.get_nuvex_mode()); };
  const Read docs = [](const Config& c) { return show(c.get_nuvex_docs_root()); };
  const Read limit = [](const Config& c) { return show(c.get_nuvex_context_limit()); };
  const Read editor = [](const Config& c) { return show(c.get_nuvex_prompt_editor()); };
  const Read editor_always = [](const Config& c) { return show(c.get_nuvex_prompt_editor_always()); };
  const Read agents = [](const Config& c) { return show(c.get_nuvex_max_active_agents()); };
  const Read naming = [](const Config& c) { return show(c.get_nuvex_disable_session_naming()); };
  const Read git_check = [](const Config& c) { return show(c.get_codex_skip_git_check()); };
  const Read cursor = [](const Config& c) { return show(c.get_cursor_agent_command()); };
  const Read codex = [](const Config& c) { return show(c.get_codex_command()); };
  const Read claude = [](const Config& c) { return show(c.get_claude_code_command()); };
  const Read gemini = [](const Config& c) { return show(c.get_gemini_cli_command()); };
  const Read effort = [](const Config& c) { return show(c.get_chatgpt_codex_reasoning_effort()); };

  const Case cases[] = {
      {"NUVEX_MODE", mode, "smart_approve", "chat", "ok smart_approve"},
      {"NUVEX_MODE", mode, std::nullopt, "chat", "ok chat"},
      {"NUVEX_MODE", mode, std::nullopt, R"('"approve"')", "ok approve"},
      {"NUVEX_MODE", mode, std::nullopt, std::nullopt, R"(NotFound("NUVEX_MODE"))"},
      {"NUVEX_MODE", mode, "Auto", std::nullopt,
       R"(DeserializeError("unknown variant `Auto`, expected one of `auto`, `approve`, `smart_approve`, `chat`"))"},

      {"NUVEX_DOCS_ROOT", docs, "   ", std::nullopt, "ok none"},
      {"NUVEX_DOCS_ROOT", docs, " /docs\t", std::nullopt, "ok /docs"},
      {"NUVEX_DOCS_ROOT", docs, std::nullopt, "/srv/docs", "ok /srv/docs"},
      {"NUVEX_DOCS_ROOT", docs, std::nullopt, "~", "ok none"},
      {"NUVEX_DOCS_ROOT", docs, std::nullopt, std::nullopt, "ok none"},
      {"NUVEX_DOCS_ROOT", docs, std::nullopt, "[a]",
       R"(DeserializeError("invalid type: sequence, expected a string"))"},

      {"NUVEX_CONTEXT_LIMIT", limit, "0", std::nullopt,
       R"(DeserializeError("NUVEX_CONTEXT_LIMIT must be greater than 0"))"},
      {"NUVEX_CONTEXT_LIMIT", limit, "32000", std::nullopt, "ok 32000"},
      {"NUVEX_CONTEXT_LIMIT", limit, std::nullopt, "'64000'", "ok 64000"},
      {"NUVEX_CONTEXT_LIMIT", limit, std::nullopt, std::nullopt, "ok none"},
      {"NUVEX_CONTEXT_LIMIT", limit, "-5", std::nullopt, "error"},

      {"NUVEX_PROMPT_EDITOR", editor, std::nullopt, "null", "ok none"},
      {"NUVEX_PROMPT_EDITOR", editor, "vim -f", std::nullopt, "ok vim -f"},
      {"NUVEX_PROMPT_EDITOR", editor, std::nullopt, std::nullopt, R"(NotFound("NUVEX_PROMPT_EDITOR"))"},

      {"NUVEX_PROMPT_EDITOR_ALWAYS", editor_always, "null", std::nullopt, "ok none"},
      {"NUVEX_PROMPT_EDITOR_ALWAYS", editor_always, "TRUE", std::nullopt, "ok true"},
      {"NUVEX_PROMPT_EDITOR_ALWAYS", editor_always, std::nullopt, std::nullopt,
       R"(NotFound("NUVEX_PROMPT_EDITOR_ALWAYS"))"},

      {"NUVEX_MAX_ACTIVE_AGENTS", agents, "5", std::nullopt, "ok 5"},
      {"NUVEX_MAX_ACTIVE_AGENTS", agents, std::nullopt, "2.5", "error"},
      {"NUVEX_MAX_ACTIVE_AGENTS", agents, std::nullopt, std::nullopt, R"(NotFound("NUVEX_MAX_ACTIVE_AGENTS"))"},

      {"NUVEX_DISABLE_SESSION_NAMING", naming, std::nullopt, "'true'", "ok true"},
      {"NUVEX_DISABLE_SESSION_NAMING", naming, std::nullopt, "yes", "error"},
      {"NUVEX_DISABLE_SESSION_NAMING", naming, std::nullopt, std::nullopt,
       R"(NotFound("NUVEX_DISABLE_SESSION_NAMING"))"},

      // Text, not a boolean.
      {"CODEX_SKIP_GIT_CHECK", git_check, std::nullopt, "'true'", "ok true"},
      {"CODEX_SKIP_GIT_CHECK", git_check, std::nullopt, "true", "error"},
      {"CODEX_SKIP_GIT_CHECK", git_check, std::nullopt, std::nullopt, R"(NotFound("CODEX_SKIP_GIT_CHECK"))"},

      {"CURSOR_AGENT_COMMAND", cursor, "/opt/cursor/agent", std::nullopt, "ok /opt/cursor/agent"},
      {"CURSOR_AGENT_COMMAND", cursor, std::nullopt, std::nullopt, R"(NotFound("CURSOR_AGENT_COMMAND"))"},
      {"CODEX_COMMAND", codex, std::nullopt, "codex-beta", "ok codex-beta"},
      {"CODEX_COMMAND", codex, std::nullopt, std::nullopt, R"(NotFound("CODEX_COMMAND"))"},
      {"CLAUDE_CODE_COMMAND", claude, std::nullopt, "/usr/local/bin/claude", "ok /usr/local/bin/claude"},
      {"CLAUDE_CODE_COMMAND", claude, std::nullopt, std::nullopt, R"(NotFound("CLAUDE_CODE_COMMAND"))"},
      {"GEMINI_CLI_COMMAND", gemini, "gemini --yolo", std::nullopt, "ok gemini --yolo"},
      {"GEMINI_CLI_COMMAND", gemini, std::nullopt, std::nullopt, R"(NotFound("GEMINI_CLI_COMMAND"))"},
      {"CHATGPT_CODEX_REASONING_EFFORT", effort, std::nullopt, "high", "ok high"},
      {"CHATGPT_CODEX_REASONING_EFFORT", effort, std::nullopt, std::nullopt,
       R"(NotFound("CHATGPT_CODEX_REASONING_EFFORT"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} env={} file={}", c.key, c.env.value_or("-"), c.file.value_or("-")));
    if (c.file)
      write_file(user_, fmt::format("{}: {}\n", c.key, *c.file));
    else
      fs::remove(user_);
    if (c.env) ::setenv(c.key, *c.env, 1);
    const std::string got = c.read(*config_);
    ::unsetenv(c.key);
    // "error" stands for any DeserializeError whose text is the converter's.
    if (c.want == "error")
      EXPECT_TRUE(got.starts_with("DeserializeError(")) << got;
    else
      EXPECT_EQ(got, c.want);
  }
}

TEST_F(NamedSettingsTest, ContextLimitZeroDisplaysTheReason) {
  ::setenv("NUVEX_CONTEXT_LIMIT", "0", 1);
  auto r = config_->get_nuvex_context_limit();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Failed to deserialize value: NUVEX_CONTEXT_LIMIT must be greater than 0");
}

TEST_F(NamedSettingsTest, ThinkingEffortFallsThroughLegacyKeys) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::optional<ThinkingEffort> want;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"NUVEX_THINKING_EFFORT", "XHIGH"}}, ThinkingEffort::Max},
      {{{"NUVEX_THINKING_EFFORT", "low"}, {"CLAUDE_THINKING_TYPE", "enabled"}}, ThinkingEffort::Low},
      {{{"NUVEX_THINKING_EFFORT", "extreme"}, {"CLAUDE_THINKING_TYPE", "Adaptive"}}, ThinkingEffort::High},
      {{{"CLAUDE_THINKING_TYPE", "DISABLED"}}, ThinkingEffort::Off},
      // No trimming: the padded text moves on to the next key.
      {{{"CLAUDE_THINKING_TYPE", " enabled"}, {"CLAUDE_THINKING_ENABLED", "false"}}, ThinkingEffort::Off},
      {{{"CLAUDE_THINKING_TYPE", "sometimes"}, {"CLAUDE_THINKING_ENABLED", "true"}}, ThinkingEffort::High},
      {{{"CLAUDE_THINKING_ENABLED", "maybe"}, {"GEMINI3_THINKING_LEVEL", "LOW"}}, ThinkingEffort::Low},
      {{{"GEMINI3_THINKING_LEVEL", "High"}}, ThinkingEffort::High},
      {{{"GEMINI3_THINKING_LEVEL", "medium"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& [k, v] : c.env) {
      ::setenv(k, v, 1);
      trace += fmt::format("{}={} ", k, v);
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(config_->get_nuvex_thinking_effort(), c.want);
    for (const auto& [k, v] : c.env) ::unsetenv(k);
  }
}

TEST_F(NamedSettingsTest, ThinkingEffortReadsTheFilesToo) {
  write_file(system_, "NUVEX_THINKING_EFFORT: medium\n");
  write_file(user_, "CLAUDE_THINKING_TYPE: enabled\n");
  EXPECT_EQ(config_->get_nuvex_thinking_effort(), ThinkingEffort::Medium);
}

TEST_F(NamedSettingsTest, SetThinkingEffortLeavesLegacyKeysBehind) {
  write_file(user_, "CLAUDE_THINKING_TYPE: disabled\nNUVEX_THINKING_EFFORT: low\nlast: 1\n");
  ASSERT_TRUE(config_->set_nuvex_thinking_effort(ThinkingEffort::Max));
  EXPECT_EQ(user_values(), Json::parse(R"({"CLAUDE_THINKING_TYPE": "disabled", "NUVEX_THINKING_EFFORT": "max",
                                           "last": 1})"));
  EXPECT_EQ(config_->get_nuvex_thinking_effort(), ThinkingEffort::Max);
}

TEST_F(NamedSettingsTest, ProviderAndModelComeFromTheActiveProvider) {
  EXPECT_EQ(show(config_->get_nuvex_provider()), R"(NotFound("NUVEX_PROVIDER"))");
  EXPECT_EQ(show(config_->get_nuvex_model()), R"(NotFound("NUVEX_MODEL"))");

  write_file(user_, "active_provider: openai\nproviders:\n  openai: {model: gpt-5}\n");
  EXPECT_EQ(show(config_->get_nuvex_provider()), "ok openai");
  EXPECT_EQ(show(config_->get_nuvex_model()), "ok gpt-5");
}

TEST_F(NamedSettingsTest, SetModelWithoutActiveProviderChangesNothing) {
  ASSERT_TRUE(config_->set_nuvex_model("gpt-5"));
  EXPECT_FALSE(fs::exists(user_));
}

TEST_F(NamedSettingsTest, SetModelUpdatesTheActiveProvidersEntry) {
  write_file(user_, "active_provider: openai\nproviders:\n  openai: {enabled: false, model: old}\n");
  ASSERT_TRUE(config_->set_nuvex_model("gpt-5"));
  EXPECT_EQ(providers::get_provider_entry(*config_, "openai"),
            (providers::ProviderEntry{.enabled = true, .model = "gpt-5", .configured = true}));
  EXPECT_EQ(show(config_->get_nuvex_model()), "ok gpt-5");
}

TEST_F(NamedSettingsTest, SetProviderRestoresItsRememberedModel) {
  ASSERT_TRUE(config_->set_nuvex_provider("ollama"));
  EXPECT_EQ(show(config_->get_nuvex_provider()), "ok ollama");
  EXPECT_EQ(providers::get_provider_entry(*config_, "ollama")->model, "");

  ASSERT_TRUE(config_->set_nuvex_model("llama3"));
  ASSERT_TRUE(config_->set_nuvex_provider("openai"));
  ASSERT_TRUE(config_->set_nuvex_model("gpt-5"));
  ASSERT_TRUE(config_->set_nuvex_provider("ollama"));
  EXPECT_EQ(show(config_->get_nuvex_model()), "ok llama3");
  ASSERT_TRUE(config_->set_nuvex_provider("openai"));
  EXPECT_EQ(show(config_->get_nuvex_model()), "ok gpt-5");
}

TEST_F(NamedSettingsTest, StrictModeReportsWhatTheOrdinaryReadSkips) {
  write_file(system_, "NUVEX_MODE: approve\n");
  write_file(user_, "NUVEX_MODE: [unclosed\n");
  EXPECT_EQ(show(config_->get_nuvex_mode()), "ok approve");
  auto strict = config_->get_nuvex_mode_strict();
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().kind(), ConfigError::Kind::DeserializeError);

  ::setenv("NUVEX_MODE", "chat", 1);
  EXPECT_EQ(show(config_->get_nuvex_mode_strict()), "ok chat");
}

TEST_F(NamedSettingsTest, StrictModeReadsTheLastFileHoldingTheKey) {
  write_file(system_, "NUVEX_MODE: approve\n");
  write_file(user_, "other: 1\n");
  EXPECT_EQ(show(config_->get_nuvex_mode_strict()), "ok approve");
  write_file(user_, "NUVEX_MODE: smart_approve\n");
  EXPECT_EQ(show(config_->get_nuvex_mode_strict()), "ok smart_approve");
  fs::remove(system_);
  fs::remove(user_);
  EXPECT_EQ(show(config_->get_nuvex_mode_strict()), R"(NotFound("NUVEX_MODE"))");
}

TEST_F(NamedSettingsTest, StrictModeRefusesAQuotedModeText) {
  write_file(user_, R"(NUVEX_MODE: '"auto"')" "\n");
  EXPECT_EQ(show(config_->get_nuvex_mode()), "ok auto");
  EXPECT_EQ(show(config_->get_nuvex_mode_strict()),
            R"(DeserializeError("unknown variant `\"auto\"`, expected one of `auto`, `approve`, )"
            R"(`smart_approve`, `chat`"))");
}

TEST_F(NamedSettingsTest, StrictModeEnvironmentErrors) {
  ::setenv("NUVEX_MODE", "bad\xff", 1);
  EXPECT_EQ(show(config_->get_nuvex_mode_strict()), R"(DeserializeError("NUVEX_MODE contains non-Unicode data"))");
  ::setenv("NUVEX_MODE", "sometimes", 1);
  auto r = config_->get_nuvex_mode_strict();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ConfigError::Kind::DeserializeError);
}

TEST_F(NamedSettingsTest, StrictModeRefusesBrokenLinks) {
  write_file(system_, "NUVEX_MODE: approve\n");
  fs::create_directories(user_.parent_path());
  fs::create_symlink(root_ / "nowhere.yaml", user_);
  EXPECT_EQ(show(config_->get_nuvex_mode()), "ok approve");
  auto r = config_->get_nuvex_mode_strict();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ConfigError::Kind::FileError);
}

TEST_F(NamedSettingsTest, StrictModeRefusesADanglingAncestor) {
  fs::create_symlink(root_ / "gone", root_ / "linked");
  const fs::path user = root_ / "linked" / "sub" / "config.yaml";
  write_file(system_, "NUVEX_MODE: approve\n");
  const Config config({system_, user}, FileStorage{root_ / "secrets.yaml"});
  EXPECT_EQ(show(config.get_nuvex_mode()), "ok approve");
  auto r = config.get_nuvex_mode_strict();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ConfigError::Kind::FileError);

  // A missing directory chain is simply an absent file.
  const Config missing({system_, root_ / "no" / "such" / "config.yaml"}, FileStorage{root_ / "secrets.yaml"});
  EXPECT_EQ(show(missing.get_nuvex_mode_strict()), "ok approve");
}

}  // namespace
}  // namespace nuvex::config
