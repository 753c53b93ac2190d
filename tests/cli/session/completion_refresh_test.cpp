// Swapping refreshed completion data into the cache.

#include <gtest/gtest.h>

#include <stdexcept>

#include "cli/session/completion_refresh.hpp"

namespace nuvex::cli {
namespace {

mcp::Prompt prompt(std::string name, std::optional<std::string> description = std::nullopt) {
  mcp::Prompt p;
  p.name = std::move(name);
  p.description = std::move(description);
  return p;
}

TEST(CompletionRefresh, SwapInBuildsModelListsOnceEachKnownModelsFirst) {
  CompletionSources sources;
  sources.providers = {{"openai", {"gpt-4o", "o3"}}, {"ollama", {}}, {"anthropic", {"claude"}}};
  sources.current_provider = "ollama";
  sources.inventory = {{"openai", {"o3", "gpt-5", "gpt-4o"}}, {"ollama", {"llama3"}}, {"gone", {"x"}}};
  sources.configured_models = {{"openai", "gpt-5"}, {"ollama", "qwen"}, {"anthropic", "claude"}};

  SharedCompletionCache shared;
  shared.write([](CompletionCache& cache) {
    cache.hint_state = HintState::Interrupted;
    cache.models["stale"] = {"old"};
  });
  swap_in(shared, sources);

  const CompletionCache cache = shared.read([](const CompletionCache& c) { return c; });
  EXPECT_EQ(cache.provider_names, (std::vector<std::string>{"openai", "ollama", "anthropic"}));
  EXPECT_EQ(cache.current_provider, "ollama");
  const std::map<std::string, std::vector<std::string>> expected = {
      {"openai", {"gpt-4o", "o3", "gpt-5"}}, {"ollama", {"llama3", "qwen"}}, {"anthropic", {"claude"}}};
  EXPECT_EQ(cache.models, expected);
  // The refresh owns the completion data, not the hint.
  EXPECT_EQ(cache.hint_state, HintState::Interrupted);
}

TEST(CompletionRefresh, SharedPromptNamesStayListedUnderBothExtensions) {
  CompletionSources sources;
  sources.prompts = {{"alpha", {prompt("review", "from alpha"), prompt("lint")}},
                     {"beta", {prompt("review", "from beta")}}};
  SharedCompletionCache shared;
  shared.write([](CompletionCache& cache) { cache.prompt_info["old"] = {}; });
  swap_in(shared, sources);

  const CompletionCache cache = shared.read([](const CompletionCache& c) { return c; });
  EXPECT_EQ(cache.prompts.at("alpha"), (std::vector<std::string>{"review", "lint"}));
  EXPECT_EQ(cache.prompts.at("beta"), (std::vector<std::string>{"review"}));
  ASSERT_EQ(cache.prompt_info.size(), 2u);
  EXPECT_EQ(cache.prompt_info.at("review").extension, "beta");
  EXPECT_EQ(cache.prompt_info.at("review").description, "from beta");
  EXPECT_EQ(cache.prompt_info.at("lint").extension, "alpha");
}

TEST(CompletionRefresh, StoredInventoryIsAllOrNothing) {
  EXPECT_TRUE(read_stored_inventory({"a", "b"}).empty());  // no reader installed

  auto previous = set_stored_inventory_reader(
      [](const std::string& provider) -> base::Result<std::optional<std::vector<std::string>>> {
        if (provider == "none") return std::nullopt;
        return std::vector<std::string>{provider + "-model"};
      });
  const std::map<std::string, std::vector<std::string>> expected = {{"a", {"a-model"}}, {"b", {"b-model"}}};
  EXPECT_EQ(read_stored_inventory({"b", "a", "none", "a"}), expected);

  set_stored_inventory_reader([](const std::string& provider) -> base::Result<std::optional<std::vector<std::string>>> {
    if (provider == "bad") return base::fail("database is locked");
    return std::vector<std::string>{"m"};
  });
  EXPECT_TRUE(read_stored_inventory({"a", "bad"}).empty());

  set_stored_inventory_reader([](const std::string& provider) -> base::Result<std::optional<std::vector<std::string>>> {
    if (provider == "throws") throw std::runtime_error("boom");
    return std::vector<std::string>{"m"};
  });
  EXPECT_TRUE(read_stored_inventory({"a", "throws"}).empty());
  set_stored_inventory_reader(std::move(previous));
}

}  // namespace
}  // namespace nuvex::cli
