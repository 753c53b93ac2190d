#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/recipe/recipe_params.hpp"
#include "core/session/extension_data.hpp"
#include "core/session/session_fixture.hpp"

namespace nuvex::session {
namespace {

using testing::SessionFixture;

class SessionUpdateTest : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    id_ = create("start").id;
  }

  std::string column(std::string_view expr) {
    return scalar(fmt::format("SELECT {} FROM sessions WHERE id = '{}'", expr, id_));
  }
  void backdate() { exec(fmt::format("UPDATE sessions SET updated_at = '2000-01-01 00:00:00' WHERE id = '{}'", id_)); }

  std::string id_;
};

TEST_F(SessionUpdateTest, NothingSetSucceedsWithoutTouchingTheRow) {
  backdate();
  auto done = manager().update(id_).user_provided_name(" \n\t\u3000").apply(token_);
  ASSERT_TRUE(done) << done.error().full_message();
  EXPECT_EQ(column("name"), "start");
  EXPECT_EQ(column("updated_at"), "2000-01-01 00:00:00");
  // Also for an id that names no session.
  EXPECT_TRUE(manager().update("20000101_1").apply(token_));
}

TEST_F(SessionUpdateTest, NamesAreTrimmedAndMarkWhoSetThem) {
  struct Case {
    bool user;
    std::string given;
    std::string stored;
  };
  for (const Case& c : std::vector<Case>{{true, "  Plan\n", "Plan"},
                                         {false, "\u00a0Auto title\t", "Auto title"},
                                         {true, "\u3000Ideas  ", "Ideas"}}) {
    backdate();
    auto builder = manager().update(id_);
    auto done = (c.user ? std::move(builder).user_provided_name(c.given)
                        : std::move(builder).system_generated_name(c.given))
                    .apply(token_);
    ASSERT_TRUE(done) << done.error().full_message();
    EXPECT_EQ(column("name"), c.stored);
    EXPECT_EQ(column("user_set_name"), c.user ? "1" : "0");
    EXPECT_NE(column("updated_at"), "2000-01-01 00:00:00");
  }
}

TEST_F(SessionUpdateTest, AbsentWritesNullWhileUnsetKeepsTheColumn) {
  ASSERT_TRUE(manager().update(id_).project_id("p1").apply(token_));
  ASSERT_TRUE(manager().update(id_).provider_name("openai").apply(token_));
  EXPECT_EQ(column("project_id"), "p1");
  ASSERT_TRUE(manager().update(id_).project_id(std::nullopt).apply(token_));
  EXPECT_EQ(column("project_id"), "<null>");
  EXPECT_EQ(column("provider_name"), "openai");
}

TEST_F(SessionUpdateTest, UsageWritesAllFiveCountersTogether) {
  ASSERT_TRUE(manager().update(id_).accumulated_usage({1, 2, 3, 4, 5}).usage({7, 7, 7, 7, 7}).apply(token_));
  conversation::Usage usage;
  usage.input_tokens = 10;
  usage.output_tokens = 20;
  usage.cache_read_input_tokens = 3;
  ASSERT_TRUE(manager().update(id_).usage(usage).apply(token_));
  auto five = [&](std::string_view prefix) {
    return column(fmt::format(
        "IFNULL({0}total_tokens, 'NULL') || ',' || IFNULL({0}input_tokens, 'NULL') || ',' || "
        "IFNULL({0}output_tokens, 'NULL') || ',' || IFNULL({0}cache_read_tokens, 'NULL') || ',' || "
        "IFNULL({0}cache_write_tokens, 'NULL')",
        prefix));
  };
  EXPECT_EQ(five(""), "NULL,10,20,3,NULL");
  EXPECT_EQ(five("accumulated_"), "3,1,2,4,5");
}

TEST_F(SessionUpdateTest, EverySlotReadsBackThroughTheSessionRecord) {
  ExtensionData data;
  data.set_extension_state("todo", "v0", Json{{"items", Json::array({"a"})}});
  const auto archived = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours{5};
  provider_types::ModelConfig config("gpt-test");
  config.max_tokens = 1234;
  auto done = manager()
                  .update(id_)
                  .user_provided_name("Named")
                  .session_type(SessionType::Acp)
                  .working_dir("/srv/work")
                  .extension_data(data)
                  .accumulated_cost(0.25)
                  .schedule_id("job-1")
                  .recipe(Json{{"title", "T"}, {"prompt", "hi"}})
                  .user_recipe_values(std::map<std::string, std::string>{{"k", "v"}})
                  .provider_name("openai")
                  .model_config(config)
                  .nuvex_mode(NuvexMode::Chat)
                  .archived_at(archived)
                  .project_id("proj")
                  .parent_session_id("20000101_1")
                  .apply(token_);
  ASSERT_TRUE(done) << done.error().full_message();
  EXPECT_EQ(column("archived_at"), "2026-03-04T05:00:00Z");

  auto s = manager().get_session(id_, false, token_);
  ASSERT_TRUE(s) << s.error().full_message();
  EXPECT_EQ(s->name, "Named");
  EXPECT_TRUE(s->user_set_name);
  EXPECT_EQ(s->session_type, SessionType::Acp);
  EXPECT_EQ(s->working_dir, "/srv/work");
  EXPECT_EQ(s->extension_data, data);
  EXPECT_EQ(s->accumulated_cost, 0.25);
  EXPECT_EQ(s->schedule_id, "job-1");
  EXPECT_EQ(s->recipe, (Json{{"title", "T"}, {"prompt", "hi"}}));
  EXPECT_EQ(s->user_recipe_values, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(s->provider_name, "openai");
  ASSERT_TRUE(s->model_config);
  EXPECT_EQ(s->model_config->model_name, "gpt-test");
  EXPECT_EQ(s->model_config->max_tokens, 1234);
  EXPECT_EQ(s->nuvex_mode, NuvexMode::Chat);
  EXPECT_EQ(s->archived_at, archived);
  EXPECT_EQ(s->project_id, "proj");
  EXPECT_EQ(s->parent_session_id, "20000101_1");

  ASSERT_TRUE(manager()
                  .update(id_)
                  .accumulated_cost(std::nullopt)
                  .schedule_id(std::nullopt)
                  .recipe(std::nullopt)
                  .user_recipe_values(std::nullopt)
                  .archived_at(std::nullopt)
                  .parent_session_id(std::nullopt)
                  .apply(token_));
  EXPECT_EQ(column("IFNULL(accumulated_cost, 'NULL') || IFNULL(schedule_id, 'NULL') || IFNULL(recipe_json, 'NULL') || "
                   "IFNULL(user_recipe_values_json, 'NULL') || IFNULL(archived_at, 'NULL') || "
                   "IFNULL(parent_session_id, 'NULL')"),
            "NULLNULLNULLNULLNULLNULL");
}

TEST_F(SessionUpdateTest, InvalidUtf8WorkingDirIsStoredWithReplacementCharacters) {
  ASSERT_TRUE(manager().update(id_).working_dir(std::string("/tmp/a\xff" "b")).apply(token_));
  EXPECT_EQ(column("working_dir"), "/tmp/a\xef\xbf\xbd" "b");
}

Json recipe_with(std::string_view prompt, const std::vector<std::string>& keys);

TEST_F(SessionUpdateTest, StoredRecipeLosesParametersItNeverUses) {
  Json recipe = recipe_with("Write about {{ topic }}", {"topic", "unused"});
  ASSERT_TRUE(manager().update(id_).recipe(recipe).apply(token_));
  EXPECT_EQ(column("recipe_json"),
            R"({"version":"1.0.0","title":"T","description":"D","prompt":"Write about {{ topic }}",)"
            R"("parameters":[{"key":"topic","input_type":"string","requirement":"required","description":"d"}]})");
}

TEST_F(SessionUpdateTest, ExtensionDataThatComesOutAsStoredIsNotWrittenAgain) {
  auto set_todo = [&](std::string text) {
    auto done = manager().update_extension_data(
        id_, [&](ExtensionData& data) { return TodoState(text).to_extension_data(data); }, token_);
    ASSERT_TRUE(done) << done.error().full_message();
  };
  backdate();
  set_todo("- [ ] ship");
  EXPECT_NE(column("updated_at"), "2000-01-01 00:00:00");
  const std::string written = column("extension_data");

  backdate();
  set_todo("- [ ] ship");
  EXPECT_EQ(column("updated_at"), "2000-01-01 00:00:00");
  EXPECT_EQ(column("extension_data"), written);

  set_todo("- [x] ship");
  EXPECT_NE(column("updated_at"), "2000-01-01 00:00:00");
  EXPECT_EQ(column("extension_data"), R"({"todo.v0":{"content":"- [x] ship"}})");

  // Damaged data reads as empty and is written over even when the change
  // leaves the empty data as it is.
  exec(fmt::format("UPDATE sessions SET extension_data = 'not json' WHERE id = '{}'", id_));
  auto kept = manager().update_extension_data(
      id_, [](ExtensionData&) -> base::Result<void> { return {}; }, token_);
  ASSERT_TRUE(kept) << kept.error().full_message();
  EXPECT_EQ(column("extension_data"), "{}");
}

TEST_F(SessionUpdateTest, ExtensionDataThatComesOutAsStoredIsSettledWithoutTheWriteTurn) {
  auto set_todo = [&](std::string text) {
    return manager().update_extension_data(
        id_, [&](ExtensionData& data) { return TodoState(text).to_extension_data(data); }, token_);
  };
  ASSERT_TRUE(set_todo("- [ ] ship"));
  const std::string written = column("extension_data");

  // With another writer holding the turn, an update that would write what
  // is stored returns at once (it would otherwise wait for the turn until
  // the busy time-out) and hands back what is stored.
  auto pool = manager().storage()->pool(token_);
  ASSERT_TRUE(pool);
  auto writer = pool->acquire_writer(token_);
  ASSERT_TRUE(writer) << writer.error().full_message();
  auto same = set_todo("- [ ] ship");
  ASSERT_TRUE(same) << same.error().full_message();
  EXPECT_EQ(base::to_compact(to_json(*same)), written);
}

TEST_F(SessionUpdateTest, MissingSessionFailsAndChangesNothing) {
  backdate();
  auto done = manager().update("20000101_9").user_provided_name("x").apply(token_);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "Session not found: 20000101_9");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions WHERE name = 'x'"), "0");
  EXPECT_EQ(column("updated_at"), "2000-01-01 00:00:00");
}

// --- Unreferenced recipe parameters -------------------------------------------

Json recipe_with(std::string_view prompt, const std::vector<std::string>& keys) {
  Json params = Json::array();
  for (const auto& k : keys) {
    params.push_back(Json{{"key", k}, {"input_type", "string"}, {"requirement", "required"}, {"description", "d"}});
  }
  return Json{{"title", "T"}, {"description", "D"}, {"prompt", prompt}, {"parameters", params}};
}

// The kept keys, or "<absent>" when the list was removed.
std::string kept_keys(const Json& recipe) {
  if (!recipe.contains("parameters")) return "<absent>";
  std::string out;
  for (const auto& p : recipe["parameters"]) out += (out.empty() ? "" : ",") + p["key"].get<std::string>();
  return out;
}

TEST(StripUnreferencedParameters, KeepsOnlyTheVariablesTheTextReads) {
  struct Case {
    std::string prompt;
    std::vector<std::string> keys;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"{{ a }} and {{b}}", {"a", "b", "c"}, "a,b"},
      {"{{ b }} before {{ a }}", {"a", "b"}, "a,b"},
      {"{% if flag %}yes{% endif %}", {"flag", "yes"}, "flag"},
      {"{{ name | default(fallback) | upper }}", {"name", "fallback", "default", "upper"}, "name,fallback"},
      // An attribute path reads its first name; a keyword's name and a
      // literal read nothing.
      {"{{ user.name }}", {"user", "name"}, "user"},
      {"{{ user_id }} {{ user.name }}", {"user", "user_id", "use"}, "user,user_id"},
      {"{{ x is not defined }}", {"x", "defined"}, "x"},
      {"{{ f(k=v) }} {{ 'lit' }}", {"k", "v", "lit"}, "v"},
      {"{{ v ~ 'lit' }}", {"k", "v", "lit"}, "v"},
      {"{%- for i in items -%}{{ i }}{%- endfor %}", {"items"}, "items"},
      {"{{ recipe_dir }}/x", {"recipe_dir"}, "<absent>"},
      {"{% raw %}{{ a }}{% endraw %} {# {{ b }} #}", {"a", "b"}, "<absent>"},
      {"plain text", {"a"}, "<absent>"},
      {"broken {{ a", {"a", "b"}, "a,b"},
      // Statement words are ordinary names inside an expression.
      {"Use {{ context }} and {{ filter }}", {"context", "filter", "x"}, "context,filter"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kept_keys(recipe::strip_unreferenced_parameters(recipe_with(c.prompt, c.keys))), c.kept) << c.prompt;
  }
}

TEST(StripUnreferencedParameters, LooksAtEveryTextOfTheRecipe) {
  Json recipe = recipe_with("", {"a", "b", "c", "d"});
  recipe["instructions"] = "Use {{ a }}";
  recipe["sub_recipes"] = Json::array({Json{{"name", "s"}, {"path", "s.yaml"}, {"values", Json{{"x", "{{ b }}"}}}}});
  recipe["parameters"][2]["description"] = "{{ c }}";
  EXPECT_EQ(kept_keys(recipe::strip_unreferenced_parameters(recipe)), "a,b,c");
}

TEST(StripUnreferencedParameters, WhatDoesNotReadAsARecipeComesBackUnchanged) {
  Json no_description = {{"title", "T"}, {"prompt", "x"}, {"parameters", Json::array({Json{{"key", "a"}}})}};
  EXPECT_EQ(recipe::strip_unreferenced_parameters(no_description), no_description);
}

TEST(StripUnreferencedParameters, RecipesWithoutParameters) {
  Json none = {{"title", "T"}, {"prompt", "{{ a }}"}};
  EXPECT_EQ(recipe::strip_unreferenced_parameters(none), none);
  Json empty = none;
  empty["parameters"] = Json::array();
  EXPECT_EQ(recipe::strip_unreferenced_parameters(empty), none);
}

}  // namespace
}  // namespace nuvex::session
