#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/session/session_fixture.hpp"

namespace nuvex::session {
namespace {

using conversation::Conversation;
using conversation::Message;
using conversation::Role;
using testing::SessionFixture;

class CopySessionTest : public SessionFixture {};

TEST_F(CopySessionTest, CopyKeepsSettingsAndMessagesButNotCountersOrLinks) {
  auto source = create("Plan", SessionType::Acp, "/srv/project");
  auto parent = create("parent");
  ExtensionData data;
  data.set_extension_state("todo", "v0", Json{{"items", 2}});
  auto param = [](const char* key) {
    return Json{{"key", key}, {"input_type", "string"}, {"requirement", "required"}, {"description", "d"}};
  };
  Json recipe = {{"title", "T"},
                 {"description", "D"},
                 {"prompt", "{{ topic }}"},
                 {"parameters", Json::array({param("topic"), param("unused")})}};
  ASSERT_TRUE(manager()
                  .update(source.id)
                  .extension_data(data)
                  .schedule_id("job-1")
                  .user_recipe_values(std::map<std::string, std::string>{{"topic", "tea"}})
                  .project_id("proj")
                  .provider_name("openai")
                  .model_config(provider_types::ModelConfig("gpt-test"))
                  .nuvex_mode(NuvexMode::Chat)
                  .usage({1, 2, 3, 4, 5})
                  .accumulated_usage({1, 2, 3, 4, 5})
                  .accumulated_cost(1.5)
                  .archived_at(std::chrono::system_clock::now())
                  .parent_session_id(parent.id)
                  .apply(token_));
  // Stored directly, so that the copy has a recipe with an unused parameter.
  exec(fmt::format("UPDATE sessions SET recipe_json = '{}' WHERE id = '{}'", base::to_compact(recipe), source.id));

  std::vector<Message> messages;
  for (int i = 0; i < 12; ++i) {
    auto m = text_message(i % 2 ? Role::Assistant : Role::User, fmt::format("m{}", i), 100 + i / 3);
    if (i % 4 == 0) m = std::move(m).with_id(fmt::format("id{}", i));
    if (i == 5) m.metadata.user_visible = false;
    messages.push_back(std::move(m));
  }
  ASSERT_TRUE(manager().replace_conversation(source.id, Conversation(messages), token_));
  auto original = manager().get_session(source.id, true, token_);
  ASSERT_TRUE(original);

  auto copy = manager().copy_session(source.id, "Plan (copy)", token_);
  ASSERT_TRUE(copy) << copy.error().full_message();
  EXPECT_NE(copy->id, source.id);
  EXPECT_EQ(copy->name, "Plan (copy)");
  EXPECT_FALSE(copy->user_set_name);
  EXPECT_EQ(copy->working_dir, "/srv/project");
  EXPECT_EQ(copy->session_type, SessionType::Acp);
  EXPECT_EQ(copy->nuvex_mode, NuvexMode::Chat);
  EXPECT_EQ(copy->extension_data, data);
  EXPECT_EQ(copy->schedule_id, "job-1");
  // The copy holds the recipe in its written form, without the unused parameter.
  EXPECT_EQ(copy->recipe, (Json{{"version", "1.0.0"},
                                {"title", "T"},
                                {"description", "D"},
                                {"prompt", "{{ topic }}"},
                                {"parameters", Json::array({param("topic")})}}));
  EXPECT_EQ(copy->user_recipe_values, original->user_recipe_values);
  EXPECT_EQ(copy->project_id, "proj");
  EXPECT_EQ(copy->provider_name, "openai");
  EXPECT_EQ(copy->model_config, original->model_config);
  EXPECT_EQ(copy->usage, conversation::Usage{});
  EXPECT_EQ(copy->accumulated_usage, conversation::Usage{});
  EXPECT_EQ(copy->accumulated_cost, std::nullopt);
  EXPECT_EQ(copy->archived_at, std::nullopt);
  EXPECT_EQ(copy->parent_session_id, std::nullopt);

  // Same messages, ids, metadata and times, read in the same order.
  ASSERT_TRUE(copy->conversation);
  ASSERT_EQ(copy->conversation->size(), 12u);
  EXPECT_EQ(*copy->conversation, *original->conversation);
  EXPECT_EQ(copy->message_count, 11u);
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM messages WHERE session_id = '{}'", copy->id)), "12");
}

TEST_F(CopySessionTest, SourceWithoutOptionalSettingsGivesACopyWithoutThem) {
  auto source = create("");
  auto copy = manager().copy_session(source.id, "(copy)", token_);
  ASSERT_TRUE(copy) << copy.error().full_message();
  EXPECT_EQ(copy->name, "(copy)");
  EXPECT_EQ(copy->project_id, std::nullopt);
  EXPECT_EQ(copy->provider_name, std::nullopt);
  EXPECT_EQ(copy->model_config, std::nullopt);
  EXPECT_EQ(copy->schedule_id, std::nullopt);
  EXPECT_EQ(copy->recipe, std::nullopt);
  ASSERT_TRUE(copy->conversation);
  EXPECT_TRUE(copy->conversation->empty());
}

TEST_F(CopySessionTest, RowsThatNoLongerReadAreCopiedAsStored) {
  auto source = create("src");
  ASSERT_TRUE(manager().add_message(source.id, text_message(Role::User, "fine", 5), token_));
  store_raw(source.id, "assistant", "not json", 6, "not json");
  store_raw(source.id, "system", "[]", 7);
  auto copy = manager().copy_session(source.id, "copy", token_);
  ASSERT_TRUE(copy) << copy.error().full_message();
  EXPECT_EQ(copy->conversation->size(), 1u);
  EXPECT_EQ(scalar(fmt::format("SELECT group_concat(role || ':' || content_json || ':' || created_timestamp, ' ') "
                               "FROM (SELECT * FROM messages WHERE session_id = '{}' AND content_json = 'not json')",
                               copy->id)),
            "assistant:not json:6");
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM messages WHERE session_id = '{}'", copy->id)), "2");
}

TEST_F(CopySessionTest, AFailedCopyLeavesNoSessionBehind) {
  auto missing = manager().copy_session("20000101_7", "x", token_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Session not found");

  auto source = create("src");
  ASSERT_TRUE(manager().add_message(source.id, text_message(Role::User, "hi", 1), token_));
  exec("CREATE TRIGGER boom BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'boom'); END");
  auto copy = manager().copy_session(source.id, "copy", token_);
  ASSERT_FALSE(copy);
  EXPECT_NE(copy.error().full_message().find("boom"), std::string::npos);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), "1");
}

}  // namespace
}  // namespace nuvex::session
