// The summon extension's pure choices (delegate arguments, turn limit,
// working folder, task texts), its disk scan and its source catalog.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "core/recipe/recipe.hpp"
#include "core/tools/summon/background_tasks.hpp"
#include "core/tools/summon/delegate_recipe.hpp"
#include "core/tools/summon/delegate_settings.hpp"
#include "core/tools/summon/filesystem_sources.hpp"
#include "core/tools/summon/source_catalog.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::tools::summon {
namespace {

namespace fs = std::filesystem;
using base::Json;
using protocol_types::SourceType;

base::Expected<DelegateParams, std::string> read(std::string_view text) {
  auto json = base::parse_json(text);
  if (!json) return std::unexpected(json.error().message());
  auto params = base::read_json_value<DelegateParams>(*json);
  if (!params) return std::unexpected(params.error().message());
  return std::move(*params);
}

TEST(DelegateParams, ReadingAndTheFirstBrokenRule) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({})", "Must provide 'instructions' or 'source' (or both)"},
      {R"({"instructions":"x","parameters":{}})", "'parameters' can only be used with 'source'"},
      {R"({"source":"s","max_turns":0})", "'max_turns' must be at least 1"},
      {R"({"instructions":"x","max_turns":3,"async":true,"extra":1})", ""},
  };
  for (const auto& [text, broken] : cases) {
    auto params = read(text);
    ASSERT_TRUE(params) << text << ": " << params.error();
    EXPECT_EQ(validate_delegate_params(*params).value_or(""), broken) << text;
  }
  for (const char* bad : {R"({"instructions":"x","max_turns":-1})", R"({"instructions":"x","async":"yes"})",
                          R"({"instructions":3})"})
    EXPECT_FALSE(read(bad)) << bad;
}

TEST(DelegateParams, TaskIdsDescriptionsAndParameterSummaries) {
  for (const auto& [text, expected] : std::vector<std::pair<const char*, bool>>{
           {"20250101_7", true}, {"20250101_", true}, {"2025010_7", false}, {"20250101_7_1", false},
           {"deploy", false}, {"2025x101_7", false}}) {
    EXPECT_EQ(is_session_id(text), expected) << text;
  }
  DelegateParams p;
  EXPECT_EQ(get_task_description(p), "Unknown task");
  p.instructions = "go";
  EXPECT_EQ(get_task_description(p), "go");
  p.source = "deploy";
  EXPECT_EQ(get_task_description(p), "deploy: go");

  recipe::RecipeParameter a;
  a.key = "env";
  a.description = "where";
  a.default_value = "staging";
  a.options = std::vector<std::string>{"staging", "prod"};
  a.input_type = recipe::RecipeParameterInputType::Select;
  recipe::RecipeParameter b;
  b.key = "n";
  b.description = "how many";
  b.requirement = recipe::RecipeParameterRequirement::Optional;
  EXPECT_EQ(format_parameters({a, b}),
            "Parameters:\n  - env (select, required), default: \"staging\", options: [staging, prod]: where\n"
            "  - n (string, optional): how many");

  const auto tool = create_delegate_tool();
  EXPECT_EQ(tool.name, "delegate");
  std::vector<std::string> keys;
  for (const auto& [key, value] : tool.input_schema["properties"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"instructions", "source", "parameters", "extensions", "provider", "model",
                                            "temperature", "max_turns", "context", "working_dir", "async"}));
  EXPECT_FALSE(tool.input_schema.contains("required"));
}

class SettingsTest : public ::testing::Test {
 protected:
  fakes::SettingsRoot root{{"NUVEX_SUBAGENT_MAX_TURNS", "NUVEX_SUBAGENT_MODEL", "NUVEX_SUBAGENT_PROVIDER",
                            "NUVEX_RECIPE_PATH"}};
  fakes::TempDir work{"nuvex-summon-work"};
};

TEST_F(SettingsTest, TheTurnLimitComesFromTheParentsRecipeTheEnvironmentTheFilesOrTwentyFive) {
  session::Session parent;
  for (const auto& [env, expected] : std::vector<std::pair<const char*, std::uint64_t>>{
           {nullptr, 25}, {"+7", 7}, {"7", 7}, {"seven", 25}, {"-3", 25}}) {
    testing::ScopedEnv set("NUVEX_SUBAGENT_MAX_TURNS", env);
    EXPECT_EQ(resolve_max_turns(parent), expected) << (env ? env : "unset");
  }
  fakes::write_file(fakes::SettingsRoot::path() / "config" / "config.yaml", "NUVEX_SUBAGENT_MAX_TURNS: 9\n");
  {
    testing::ScopedEnv set("NUVEX_SUBAGENT_MAX_TURNS", "seven");
    EXPECT_EQ(resolve_max_turns(parent), 9u);
  }
  parent.recipe = Json{{"title", "t"}, {"description", "d"}, {"prompt", "p"}, {"settings", {{"max_turns", 3}}}};
  EXPECT_EQ(resolve_max_turns(parent), 3u);
}

TEST_F(SettingsTest, AWorkingFolderMustBeAFolderInsideTheParents) {
  fs::create_directories(work / "d" / "sub");
  fakes::write_file(work / "d" / "file.txt", "x");
  fakes::write_file(work / "outside" / "x.txt", "x");
  const fs::path d = work / "d";
  EXPECT_EQ(resolve_working_dir(d, "sub").value_or(""), fs::canonical(d / "sub"));
  EXPECT_EQ(resolve_working_dir(d, d.string()).value_or(""), fs::canonical(d));
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"../outside", "working_dir '../outside' is outside the parent session directory"},
      {"file.txt", "working_dir 'file.txt' is not a directory"},
  };
  for (const auto& [asked, text] : refused) {
    auto r = resolve_working_dir(d, asked);
    ASSERT_FALSE(r) << asked;
    EXPECT_EQ(r.error(), text);
  }
  auto missing = resolve_working_dir(d, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("working_dir 'nope' could not be resolved: ")) << missing.error();
  // A sibling whose name starts like the parent's is still outside.
  fs::create_directories(work / "dd");
  EXPECT_FALSE(resolve_working_dir(d, "../dd"));
}

TEST_F(SettingsTest, TheModelFollowsItsSourcesOnlyWhenTheirProviderIsTheResolvedOne) {
  session::Session parent;
  parent.provider_name = "p";
  parent.model_config = provider_types::ModelConfig("parent-model");
  parent.model_config->temperature = 0.5f;
  DelegateParams params;
  params.model = "asked";
  auto model = [&](const std::optional<recipe::Settings>& settings = std::nullopt) {
    auto r = resolve_model_config(params, settings, parent, "p", std::nullopt);
    return r ? r->model_name : "error: " + r.error();
  };
  EXPECT_EQ(model(), "asked");
  {
    testing::ScopedEnv env("NUVEX_SUBAGENT_MODEL", "from-env");
    EXPECT_EQ(model(), "from-env");
    testing::ScopedEnv other("NUVEX_SUBAGENT_PROVIDER", "q");
    EXPECT_EQ(model(), "asked");
  }
  recipe::Settings settings;
  settings.nuvex_model = "recipe-model";
  EXPECT_EQ(model(settings), "recipe-model");
  params.model.reset();
  EXPECT_EQ(model(), "parent-model");
  auto same = resolve_model_config(params, std::nullopt, parent, "p", std::nullopt);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *parent.model_config);
  parent.provider_name = "other";
  EXPECT_EQ(model(), "error: No model configured for provider 'p'; set NUVEX_SUBAGENT_MODEL");
}

TEST(DelegateRecipe, AdHocAgentContextAndSubrecipeText) {
  DelegateParams p;
  p.instructions = "X";
  p.context = "C";
  const SourceResolver none = [](std::string_view) { return std::nullopt; };
  fakes::TempDir db("nuvex-summon-db");
  auto sessions = session::SessionManager::create(db.path());
  ASSERT_TRUE(sessions);
  auto adhoc = build_delegate_recipe(p, "s", none, *sessions);
  ASSERT_TRUE(adhoc) << adhoc.error();
  EXPECT_EQ(adhoc->title, "Delegated Task");
  EXPECT_EQ(adhoc->prompt, "X");
  EXPECT_EQ(adhoc->instructions, "# Reference Context\n\nC");

  protocol_types::SourceEntry agent;
  agent.type = SourceType::Agent;
  agent.name = "rev";
  agent.description = "reviews";
  agent.content = "Be careful.";
  agent.path = "/a/rev.md";
  agent.properties["model"] = "m1";
  DelegateParams bare;
  auto from_agent = build_recipe_from_agent(agent, bare);
  ASSERT_TRUE(from_agent) << from_agent.error();
  EXPECT_EQ(from_agent->title, "Agent: rev");
  EXPECT_EQ(from_agent->prompt, "Proceed with your expertise to produce a useful result.");
  ASSERT_TRUE(from_agent->settings);
  EXPECT_EQ(from_agent->settings->nuvex_model, "m1");

  protocol_types::SourceEntry skill;
  skill.type = SourceType::Skill;
  skill.name = "N";
  const SourceResolver a_skill = [&](std::string_view) { return skill; };
  DelegateParams by_source;
  by_source.source = "N";
  EXPECT_EQ(build_delegate_recipe(by_source, "s", a_skill, *sessions).error(),
            "Source 'N' has kind 'skill' which cannot be delegated from summon");
  EXPECT_EQ(build_delegate_recipe(by_source, "s", none, *sessions).error(), "Source 'N' not found");

  EXPECT_EQ(merge_subrecipe_parameters(std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}},
                                       Json{{"b", 3}, {"c", "x"}}),
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}, {"c", "x"}}));
  EXPECT_EQ(format_subrecipe_content("s", "title: t\ndescription: d\ninstructions: do it\nparameters: []\n").value_or(
                "error"),
            "do it");
  EXPECT_EQ(format_subrecipe_content("s", ": not yaml :").error(), "Subrecipe 's' is not a valid recipe");
}

TEST(TaskTexts, DurationsIdleTimesAndTurnCounts) {
  for (const auto& [secs, text] : std::vector<std::pair<std::uint64_t, const char*>>{
           {7, "0s"}, {9, "0s"}, {10, "10s"}, {59, "50s"}, {60, "1m"}, {125, "2m"}})
    EXPECT_EQ(duration_text(secs), text) << secs;
  EXPECT_EQ(idle_text(59999), "50s");
  EXPECT_EQ(idle_text(60000), "1m");

  using conversation::Message;
  mcp::CallToolRequestParams call;
  call.name = "x";
  const std::vector<Message> messages = {Message::user().with_text("go"),
                                         Message::assistant().with_tool_request("c1", call),
                                         Message::user().with_tool_response("c1", mcp::CallToolResult{}),
                                         Message::assistant().with_text("a"), Message::assistant().with_text("b")};
  EXPECT_EQ(count_turns(messages), 2u);
}

// ---- disk scan and catalog ----

class DiskTest : public SettingsTest {
 protected:
  static void recipe(const fs::path& path, std::string_view description) {
    fakes::write_file(path, "title: t\ndescription: " + std::string(description) + "\ninstructions: do\n");
  }
  static void agent(const fs::path& path, std::string_view front) {
    fakes::write_file(path, "---\n" + std::string(front) + "\n---\nBody text\n");
  }
  static std::vector<std::string> names(const std::vector<protocol_types::SourceEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
  }
  fs::path home() const { return fakes::SettingsRoot::home(); }
};

TEST_F(DiskTest, TheFirstFileOfANameWinsInScanOrder) {
  const fs::path w = work.path();
  recipe(w / "review.yaml", "from the folder itself");
  fakes::write_file(w / "notes.yaml", "just: data\n");  // no recipe, no warning
  fakes::write_file(w / "notes.yml", "title: t\ndescription: d\nprompt: p\n");
  recipe(w / ".nuvex/recipes/review.yaml", "project copy");
  recipe(w / ".agents/recipes/deploy.json", "deploys");
  fakes::write_file(w / ".agents/recipes/broken.yaml", "title: [\n");
  recipe(home() / ".nuvex/recipes/broken.yaml", "global copy of a broken name");
  agent(w / ".claude/agents/rev.md", "name: review\nmodel: m1");
  agent(w / ".nuvex/agents/helper.md", "name: helper\nmodel: m1");
  agent(w / ".agents/agents/plain.md", "name: plain");
  agent(w / ".agents/agents/nameless.md", "description: no name");
  fakes::write_file(w / ".agents/agents/unclosed.md", "---\nname: x\n");
  recipe(w / ".agents/recipes/nested/deep.yaml", "not scanned");
  recipe(work / "extra1" / "e1.yaml", "from the path");
  recipe(work / "extra2" / "e2.yaml", "from the path too");
  testing::ScopedEnv path("NUVEX_RECIPE_PATH", (":" + (work / "extra1").string() + "::" + (work / "extra2").string()).c_str());

  const auto found = discover_filesystem_sources(w);
  EXPECT_EQ(names(found), (std::vector<std::string>{"review", "deploy", "helper", "plain", "e1", "e2", "broken"}));
  EXPECT_EQ(found[0].description, "from the folder itself");
  EXPECT_EQ(found[0].type, SourceType::Recipe);
  EXPECT_EQ(found[0].content, "do");
  EXPECT_EQ(found[0].path, (fs::canonical(w) / "review.yaml").string());
  EXPECT_TRUE(found[0].writable);
  EXPECT_FALSE(found[0].global);
  EXPECT_EQ(found[2].description, "Agent (m1)");
  EXPECT_EQ(found[2].properties.at("model"), "m1");
  EXPECT_EQ(found[2].content, "Body text");
  EXPECT_EQ(found[3].description, "Agent");
  EXPECT_TRUE(found[3].properties.empty());
  EXPECT_EQ(found[6].description, "global copy of a broken name");

  // A file changed since the last scan is read again, one replaced too.
  recipe(w / "review.yaml", "changed in place");
  fakes::write_file(w / ".agents/recipes/broken.yaml", "title: t\ndescription: mended\nprompt: p\n");
  const auto again = discover_filesystem_sources(w);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again[0].description, "changed in place");
  const auto mended = std::ranges::find(again, std::string("broken"), &protocol_types::SourceEntry::name);
  ASSERT_NE(mended, again.end());
  EXPECT_EQ(mended->description, "mended");
}

TEST_F(DiskTest, TheCatalogKeepsItsScanForAMinuteSortsByKindAndLetsSubrecipesHideFiles) {
  fakes::TempDir db("nuvex-summon-db");
  auto created = session::SessionManager::create(db.path());
  ASSERT_TRUE(created);
  auto sessions = std::make_shared<session::SessionManager>(std::move(*created));
  auto session = sessions->create_session(work.path(), "s", session::SessionType::User, conversation::NuvexMode::Auto, {});
  ASSERT_TRUE(session);
  recipe(work / "c.yaml", "file c");
  recipe(work / "b.yaml", "file b");
  recipe(work / "Z.yaml", "file Z");
  agent(work / ".agents/agents/a.md", "name: a");
  const Json stored{{"title", "t"},
                    {"description", "d"},
                    {"prompt", "p"},
                    {"sub_recipes",
                     {{{"name", "c"}, {"path", (work / "missing.yaml").string()}},
                      {{"name", "c"}, {"path", "/second"}}}}};
  ASSERT_TRUE(sessions->update(session->id).recipe(stored).apply({}));

  auto now = std::chrono::steady_clock::time_point{};
  SourceCatalog catalog(sessions, [&] { return now; });
  auto sources = catalog.get_sources(session->id, work.path());
  EXPECT_EQ(names(sources), (std::vector<std::string>{"Z", "b", "c", "a"}));
  EXPECT_EQ(sources[2].type, SourceType::Subrecipe);
  EXPECT_EQ(sources[2].description, "Subrecipe from " + (work / "missing.yaml").string());

  recipe(work / "later.yaml", "added after the scan");
  now += std::chrono::seconds(30);
  EXPECT_FALSE(catalog.resolve_source(session->id, work.path(), "later"));
  EXPECT_FALSE(catalog.resolve_source(session->id, work.path(), "Later"));
  now += std::chrono::seconds(30);
  EXPECT_TRUE(catalog.resolve_source(session->id, work.path(), "later"));
  recipe(work / "later2.yaml", "x");
  catalog.clear();
  EXPECT_TRUE(catalog.resolve_source(session->id, work.path(), "later2"));
}

}  // namespace
}  // namespace nuvex::tools::summon
