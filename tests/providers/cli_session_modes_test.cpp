#include "providers/cli_session_modes.hpp"

#include <gtest/gtest.h>

#include "providers/cli_agent_fixture.hpp"
#include "providers/codex.hpp"
#include "providers/cursor_agent.hpp"
#include "providers/gemini_cli.hpp"

namespace nuvex::providers {
namespace {

namespace step = fakes::cli_step;
using conversation::Message;
using conversation::NuvexMode;
using testing::CliJson;

struct Kind {
  const char* program;
  const char* model;
  std::shared_ptr<provider_types::Provider> (*make)();
  CliJson reply;
  // The arguments of each mode that follow the model's.
  std::vector<std::string> auto_flags;
  std::vector<std::string> asking_flags;  // approve, smart_approve
  std::vector<std::string> chat_flags;
  std::string spawn_error_start;  // of a program gone since the provider was made
  std::string spawn_error_end;
};

template <class P>
std::shared_ptr<provider_types::Provider> made() {
  auto provider = P::from_env({}, std::nullopt);
  EXPECT_TRUE(provider.has_value()) << (provider ? "" : provider.error().message());
  return provider ? *provider : nullptr;
}

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"codex",
       "gpt-5.2",
       made<CodexProvider>,
       {{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", "ok"}}}},
       {"--yolo"},
       {"--sandbox", "read-only"},
       {"--sandbox", "read-only"},
       "Failed to spawn Codex CLI command '",
       ". Make sure the Codex CLI is installed (npm i -g @openai/codex) and available in the configured search "
       "paths."},
      {"cursor-agent",
       "auto",
       made<CursorAgentProvider>,
       {{"type", "result"}, {"result", "ok"}},
       {"--force"},
       {},
       {},
       "Failed to spawn cursor-agent CLI command '",
       ". Make sure the cursor-agent CLI is installed and available in the configured search paths, or set "
       "CURSOR_AGENT_COMMAND in your config to the correct path."},
      {"gemini",
       "gemini-2.5-pro",
       made<GeminiCliProvider>,
       {{"type", "result"}},
       {"--yolo"},
       {},
       {},
       "Failed to spawn Gemini CLI command '",
       ". Make sure the Gemini CLI is installed and available in the configured search paths."},
  };
  return all;
}

// The arguments that decide how freely the program may act: after "--json"
// for codex (up to "-"), after "json" for cursor-agent, after "stream-json"
// for gemini.
std::vector<std::string> mode_args(const std::string& program, std::vector<std::string> argv) {
  const std::string after = program == "codex" ? "--json" : program == "cursor-agent" ? "json" : "stream-json";
  auto start = std::ranges::find(argv, after);
  std::vector<std::string> out(start == argv.end() ? argv.end() : start + 1, argv.end());
  if (program == "codex" && !out.empty()) out.pop_back();  // "-"
  return out;
}

class CliSessionModesTest : public testing::CliAgentTest {
 protected:
  std::vector<std::string> flags_of(const Kind& kind, const provider_types::Provider& provider,
                                    const std::string& session) {
    script(kind.program, {step::json(kind.reply)});
    const std::size_t before = agents.runs().size();
    auto reply = ask(provider, kind.model, "", {Message::user().with_text("hi")}, session);
    EXPECT_TRUE(reply) << kind.program << ": " << reply.error().display();
    return mode_args(kind.program, argv_of(agents.wait_run(before)));
  }
};

TEST_F(CliSessionModesTest, TheSessionsModeDecidesHowFreelyTheProgramActs) {
  for (const auto& kind : kinds()) {
    SCOPED_TRACE(kind.program);
    auto provider = kind.make();
    ASSERT_TRUE(provider);
    // Nothing recorded and nothing configured: auto.
    EXPECT_EQ(flags_of(kind, *provider, "s-unset"), kind.auto_flags);
    for (auto [mode, flags] :
         {std::pair{NuvexMode::Approve, kind.asking_flags}, std::pair{NuvexMode::SmartApprove, kind.asking_flags},
          std::pair{NuvexMode::Chat, kind.chat_flags}, std::pair{NuvexMode::Auto, kind.auto_flags}}) {
      ASSERT_TRUE(provider->update_mode("s-1", mode, {}));
      EXPECT_EQ(flags_of(kind, *provider, "s-1"), flags) << conversation::to_string(mode);
    }
    // Another session keeps its own.
    EXPECT_EQ(flags_of(kind, *provider, "s-2"), kind.auto_flags);
  }
}

TEST_F(CliSessionModesTest, AnUnreadableConfiguredModeCountsAsApprove) {
  fakes::write_file(config::Config::global().path(), "NUVEX_MODE: [1]\n");
  for (const auto& kind : kinds()) {
    SCOPED_TRACE(kind.program);
    auto provider = kind.make();
    ASSERT_TRUE(provider);
    EXPECT_EQ(flags_of(kind, *provider, "s-unset"), kind.asking_flags);
  }
}

TEST_F(CliSessionModesTest, AProgramGoneSinceCreationIsTheRequestsError) {
  for (const auto& kind : kinds()) {
    SCOPED_TRACE(kind.program);
    auto provider = kind.make();
    ASSERT_TRUE(provider);
    std::filesystem::remove(agents.program(kind.program));
    auto reply = ask(*provider, kind.model, "", {Message::user().with_text("hi")});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), provider_types::ProviderError::Kind::RequestFailed);
    const std::string& text = reply.error().text();
    EXPECT_TRUE(text.starts_with(kind.spawn_error_start)) << text;
    EXPECT_NE(text.find("No such file or directory"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(kind.spawn_error_end)) << text;
  }
}

}  // namespace
}  // namespace nuvex::providers
