#include <gtest/gtest.h>

#include <filesystem>

#include "core/session/extension_data.hpp"
#include "fakes/everything_server.hpp"
#include "fakes/fake_mcp_client.hpp"
#include "slash_fixture.hpp"

namespace nuvex::cli::slash_testing {
namespace {

using conversation::Message;

const std::filesystem::path& kEverything = fakes::kEverythingServer;

class ClearAndNew : public SlashTest {
 protected:
  ClearAndNew() {
    for (const Message& m : {Message::user().with_text("hello"), Message::assistant().with_text("hi there")})
      if (!sessions->add_message(session.id, m, {})) throw std::runtime_error("add_message");
    conversation::Usage current{100, 20, 120, 30, 5};
    conversation::Usage lifetime{1000, 200, 1200, 300, 50};
    auto updated =
        sessions->update(session.id).usage(current).accumulated_usage(lifetime).accumulated_cost(1.5).apply({});
    if (!updated) throw std::runtime_error(updated.error().full_message());
  }

  std::vector<std::string> stored_extension_names(const std::string& id) {
    auto state = session::EnabledExtensionsState::from_extension_data(stored(id).extension_data);
    std::vector<std::string> names;
    if (state)
      for (const auto& e : state->extensions) names.push_back(e.name());
    return names;
  }
};

TEST_F(ClearAndNew, ClearEmptiesTheConversationAndTheCurrentCountsOnly) {
  ASSERT_EQ(cli().messages().size(), 2u);
  const auto shown = handle(input::Clear{});
  EXPECT_NE(shown.out.find("Chat context cleared."), std::string::npos) << shown.out;

  const auto after = stored(session.id);
  EXPECT_TRUE(stored_messages(session.id).empty());
  EXPECT_EQ(after.usage, (conversation::Usage{0, 0, 0, std::nullopt, std::nullopt}));
  EXPECT_EQ(after.accumulated_usage, (conversation::Usage{1000, 200, 1200, 300, 50}));
  EXPECT_EQ(after.accumulated_cost, 1.5);
  EXPECT_TRUE(cli().messages().empty());
  EXPECT_EQ(cli().session_id(), session.id);
}

TEST_F(ClearAndNew, AProviderKeepingItsOwnContextRefusesBothAndNothingChanges) {
  provider->own_context = true;
  const auto clear = handle(input::Clear{});
  EXPECT_NE(clear.out.find("/clear is not available for provider 'scripted' because it manages its own conversation "
                           "context"),
            std::string::npos)
      << clear.out;
  const auto fresh = handle(input::NewSession{});
  EXPECT_NE(fresh.out.find("Starting a new session is not supported for provider 'scripted' because it manages its "
                           "own conversation context."),
            std::string::npos)
      << fresh.out;
  EXPECT_EQ(stored_messages(session.id).size(), 2u);
  EXPECT_EQ(stored(session.id).usage.total_tokens, 120);
  EXPECT_EQ(cli().messages().size(), 2u);
  EXPECT_EQ(cli().session_id(), session.id);
}

TEST_F(ClearAndNew, NewMovesToAFreshRecordThatInheritsTheSettingsAndLeavesTheOldOne) {
  base::Json recipe = {{"title", "t"}, {"description", "d"}, {"instructions", "do {{ x }}"}};
  ASSERT_TRUE(sessions->update(session.id)
                  .recipe(recipe)
                  .user_recipe_values(std::map<std::string, std::string>{{"x", "1"}})
                  .project_id(std::string("proj-7"))
                  .apply({}));
  ASSERT_TRUE(agent->update_nuvex_mode(conversation::NuvexMode::SmartApprove, session.id));
  agent->set_goal("finish");
  agent->steer(session.id, Message::user().with_text("queued"));
  const auto old_before = stored(session.id);
  cli();

  const auto shown = handle(input::NewSession{});
  const std::string id = cli().session_id();
  ASSERT_NE(id, session.id);
  EXPECT_NE(shown.out.find("Started a new session · " + id), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find("Restarting extensions"), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find("Continuing without"), std::string::npos) << shown.out;

  const auto fresh = stored(id);
  EXPECT_EQ(fresh.name, "CLI Session");
  EXPECT_EQ(fresh.working_dir, old_before.working_dir);
  EXPECT_EQ(fresh.session_type, old_before.session_type);
  EXPECT_EQ(fresh.recipe, old_before.recipe);
  EXPECT_EQ(fresh.user_recipe_values, old_before.user_recipe_values);
  EXPECT_EQ(fresh.project_id, "proj-7");
  EXPECT_EQ(fresh.provider_name, "scripted");
  EXPECT_EQ(fresh.model_config, old_before.model_config);
  EXPECT_EQ(fresh.nuvex_mode, conversation::NuvexMode::SmartApprove);
  EXPECT_EQ(fresh.usage, conversation::Usage{});
  EXPECT_TRUE(stored_messages(id).empty());
  EXPECT_TRUE(cli().messages().empty());

  EXPECT_EQ(stored(session.id), old_before);
  EXPECT_FALSE(agent->has_pending_steers(session.id));
  EXPECT_FALSE(agent->goal());

  // A later /clear works on the new session.
  ASSERT_TRUE(sessions->add_message(id, Message::user().with_text("in the new one"), {}));
  handle(input::Clear{});
  EXPECT_TRUE(stored_messages(id).empty());
  EXPECT_EQ(stored_messages(session.id).size(), 2u);
}

TEST_F(ClearAndNew, NewRestartsTheExtensionsAndNamesThoseThatDidNotComeBack) {
  if (!std::filesystem::exists(kEverything)) GTEST_SKIP() << "run scripts/install-deps.sh first";
  const config::ExtensionConfig everything =
      config::ExtensionConfig::Stdio{.name = "everything", .cmd = "node", .args = {kEverything.string(), "stdio"}};
  auto added = agent->add_extension(everything, session.id);
  ASSERT_TRUE(added) << added.error().display();
  // Served in-process here; no built-in server of that name exists to start again.
  agent->extensions()->add_client(config::ExtensionConfig::Builtin{.name = "ghost"},
                                  std::make_shared<fakes::FakeMcpClient>());
  ASSERT_TRUE(agent->persist_extension_state(session.id));
  cli();

  const auto shown = handle(input::NewSession{});
  const std::string id = cli().session_id();
  ASSERT_NE(id, session.id);
  EXPECT_NE(shown.out.find("Restarting extensions for the new session..."), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("ghost"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("Started a new session · " + id + "\nContinuing without these extensions: ghost"),
            std::string::npos)
      << shown.out;
  EXPECT_TRUE(agent->extensions()->is_extension_enabled("everything"));
  EXPECT_FALSE(agent->extensions()->is_extension_enabled("ghost"));
  EXPECT_EQ(stored_extension_names(id), std::vector<std::string>{"everything"});
  EXPECT_EQ(stored_extension_names(session.id), (std::vector<std::string>{"everything", "ghost"}));
}

}  // namespace
}  // namespace nuvex::cli::slash_testing
