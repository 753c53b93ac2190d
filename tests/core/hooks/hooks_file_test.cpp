#include "core/hooks/hooks_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/log.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::hooks {
namespace {

base::Result<RulesByEvent> parse(std::string_view text) {
  return parse_hooks_file(text, "/p/hooks/hooks.json", "demo", "/p");
}

const std::vector<LoadedRule>& of(const RulesByEvent& rules, HookEvent event) {
  return rules[static_cast<std::size_t>(event)];
}

TEST(HooksFileTest, BrokenFilesAreRefusedWhole) {
  struct Case {
    const char* text;
    const char* error;  // the outermost message
  };
  const Case cases[] = {
      {"[1]", "parsing /p/hooks/hooks.json"},
      {"{", "parsing /p/hooks/hooks.json"},
      {R"({"hooks":[]})", "parsing /p/hooks/hooks.json"},
      {R"({"hooks":{},"hooks":{}})", "parsing /p/hooks/hooks.json"},
      {R"({"hooks":{"Stop":{}}})", "reading `Stop` rules in /p/hooks/hooks.json"},
      {R"({"hooks":{"Stop":[1]}})", "reading `Stop` rules in /p/hooks/hooks.json"},
      {R"({"hooks":{"Stop":[{"matcher":3}]}})", "reading `Stop` rules in /p/hooks/hooks.json"},
      {R"({"hooks":{"Stop":[{"hooks":{}}]}})", "reading `Stop` rules in /p/hooks/hooks.json"},
      {R"({"hooks":{"Stop":[{"hooks":["x"]}]}})", "hook action in /p/hooks/hooks.json must be an object"},
      {R"({"hooks":{"Stop":[{"hooks":[{"type":1,"command":"a"}]}]}})",
       "hook action `type` in /p/hooks/hooks.json must be a string"},
      {R"({"hooks":{"Stop":[{"hooks":[{"command":5}]}]}})",
       "hook action `command` in /p/hooks/hooks.json must be a string"},
      {R"({"hooks":{"Stop":[{"hooks":[{"command":"a","timeout":-1}]}]}})",
       "reading hook action in /p/hooks/hooks.json"},
      {R"({"hooks":{"Stop":[{"hooks":[{"command":"a","timeout":1.5}]}]}})",
       "reading hook action in /p/hooks/hooks.json"},
      {R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"a","on_failure":"deny"}]}]}})",
       "reading on_failure in /p/hooks/hooks.json"},
      {R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"a","on_failure":null}]}]}})",
       "reading on_failure in /p/hooks/hooks.json"},
      // One bad action in a later rule discards the good rules before it.
      {R"({"hooks":{"Stop":[{"hooks":[{"command":"a"}]},{"hooks":[{"command":"b"}]},{"hooks":[7]}]}})",
       "hook action in /p/hooks/hooks.json must be an object"},
  };
  for (const auto& c : cases) {
    auto rules = parse(c.text);
    ASSERT_FALSE(rules) << c.text;
    EXPECT_EQ(rules.error().message(), c.error) << c.text;
  }
}

// A plugin's hooks file reached through a link (the file or its folder)
// is not there: nothing outside the plugin is read or run.
TEST(HooksFileTest, AHooksFileBehindALinkIsNotLoaded) {
  namespace fs = std::filesystem;
  fakes::TempDir dir;
  const std::string hooks = R"({"hooks":{"Stop":[{"hooks":[{"command":"outside"}]}]}})";
  fakes::write_file(dir / "outside" / "hooks.json", hooks);
  const fs::path plugin = dir / "plugin";
  fakes::write_file(plugin / "hooks" / "hooks.json", hooks);
  auto own = load_plugin_hooks("demo", plugin);
  ASSERT_TRUE(own) << own.error().full_message();
  EXPECT_EQ(of(*own, HookEvent::Stop).size(), 1u);

  fs::remove(plugin / "hooks" / "hooks.json");
  fs::create_symlink(dir / "outside" / "hooks.json", plugin / "hooks" / "hooks.json");
  auto file_link = load_plugin_hooks("demo", plugin);
  ASSERT_TRUE(file_link) << file_link.error().full_message();
  EXPECT_TRUE(of(*file_link, HookEvent::Stop).empty());

  fs::remove_all(plugin / "hooks");
  fs::create_directory_symlink(dir / "outside", plugin / "hooks");
  auto folder_link = load_plugin_hooks("demo", plugin);
  ASSERT_TRUE(folder_link) << folder_link.error().full_message();
  EXPECT_TRUE(of(*folder_link, HookEvent::Stop).empty());
}

TEST(HooksFileTest, WhatIsSkippedAndWhatIsKept) {
  base::log::Capture capture;
  auto rules = parse(R"({
    "other": 1,
    "hooks": {
      "pretooluse": [{"hooks": [{"command": "lower"}]}],
      "PreToolUse": [
        {"matcher": "Bash", "hooks": [{"command": "a", "timeout": 5, "on_failure": "block"}, {"type": "http"},
                                      {"type": "prompt", "command": 3}, {"type": null, "command": null}]},
        {"matcher": "(", "hooks": [{"command": "bad regex"}]},
        {"hooks": [{"type": "http"}]},
        {"matcher": "", "hooks": [{"type": "command", "command": "b", "timeout": null}]}
      ],
      "PostToolUse": [{"matcher": null, "hooks": [{"command": "c", "on_failure": "block"}]}],
      "Stop": [{"matcher": "x"}]
    }})");
  ASSERT_TRUE(rules) << rules.error().full_message();
  EXPECT_TRUE(of(*rules, HookEvent::Stop).empty());
  const auto& pre = of(*rules, HookEvent::PreToolUse);
  ASSERT_EQ(pre.size(), 2u);
  ASSERT_EQ(pre[0].actions.size(), 1u);
  EXPECT_EQ(pre[0].plugin_name, "demo");
  EXPECT_EQ(pre[0].plugin_root, "/p");
  EXPECT_EQ(pre[0].actions[0].command, "a");
  EXPECT_EQ(pre[0].actions[0].timeout, std::chrono::seconds(5));
  EXPECT_EQ(pre[0].actions[0].on_failure, OnFailure::Block);
  EXPECT_EQ(pre[1].actions[0].timeout, std::chrono::seconds(30));
  // Unanchored: a text that merely contains the pattern matches.
  EXPECT_TRUE(pre[0].matches("run Bash now"));
  EXPECT_FALSE(pre[0].matches("bash"));
  EXPECT_TRUE(pre[1].matches(""));
  // on_failure counts only for PreToolUse.
  EXPECT_EQ(of(*rules, HookEvent::PostToolUse)[0].actions[0].on_failure, OnFailure::Allow);

  auto logged = [&](std::string_view message) {
    for (const auto& r : capture.records())
      if (r.message == message) return true;
    return false;
  };
  EXPECT_TRUE(logged("Invalid hook matcher regex; skipping rule"));
}

TEST(HooksFileTest, AnchoredMatchers) {
  auto rules = parse(R"({"hooks":{"PreToolUse":[{"matcher":"^Bash$","hooks":[{"command":"a"}]}]}})");
  ASSERT_TRUE(rules);
  const auto& rule = of(*rules, HookEvent::PreToolUse)[0];
  EXPECT_TRUE(rule.matches("Bash"));
  EXPECT_FALSE(rule.matches("Bash2"));
  EXPECT_EQ(parse("{}")->at(0).size(), 0u);
}

}  // namespace
}  // namespace nuvex::hooks
