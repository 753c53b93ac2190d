// The built-in catalog against what the registered providers declare: a
// model a declaration names as its default or among its known models is one
// the catalog can describe (limits, capabilities, prices), since that is
// where a turn's token limit and its cost come from.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "fakes/settings_root.hpp"
#include "provider_types/canonical/canonical.hpp"
#include "providers/init/builtin_providers.hpp"
#include "providers/init/registry_cell.hpp"
#include "providers/registry.hpp"

namespace nuvex::providers {
namespace {

// Providers whose declarations name a model no record can answer for. Each
// must still miss one, so that the list shrinks once the cause is gone.
const std::set<std::string, std::less<>> kNotYetCovered = {
    // "moonshotai/kimi-k2": both hosts also serve "moonshotai/kimi-k2-0905",
    // and the name rules try a name with its date stripped before the name
    // itself, so a record of the bare model would answer for the dated one
    // too, with the older model's window and date.
    "eurouter",
    "openrouter",
    // Its one model is a stand-in for whatever the user's endpoint serves.
    "sagemaker_tgi",
};

// A command-line agent declared without its set-up description; its
// "default" is the agent's own choice.
const std::set<std::string, std::less<>> kAgentsWithoutSetup = {"claude-code"};

class DeclaredModels : public fakes::SettingsRootTest {};

TEST_F(DeclaredModels, EveryDefaultAndKnownModelHasACatalogRecord) {
  ProviderRegistry registry;
  init::register_builtin_providers(registry);
  ASSERT_TRUE(init::load_custom_providers_into_registry(registry));

  std::map<std::string, std::vector<std::string>> missing;
  std::size_t checked = 0;
  for (const auto& [metadata, type] : registry.all_metadata_with_types()) {
    // An agent's models are its own modes ("default", "current"), not models
    // of a service.
    if (metadata.setup && metadata.setup->category == canonical::ProviderSetupCategory::Agent) continue;
    if (kAgentsWithoutSetup.contains(metadata.name)) continue;
    std::vector<std::string> names;
    if (!metadata.default_model.empty()) names.push_back(metadata.default_model);
    for (const auto& model : metadata.known_models) names.push_back(model.name);
    auto& misses = missing[metadata.name];
    for (const auto& name : names) {
      ++checked;
      if (!canonical::maybe_get_canonical_model(metadata.name, name)) misses.push_back(name);
    }
  }
  EXPECT_GT(checked, 300u);

  for (const auto& [provider, misses] : missing) {
    std::string listed;
    for (const auto& m : misses) listed += "\n  " + m;
    if (kNotYetCovered.contains(provider)) {
      EXPECT_FALSE(misses.empty()) << provider << " is covered now: take it off the list";
    } else {
      EXPECT_TRUE(misses.empty()) << provider << ": declared models without a catalog record:" << listed;
    }
  }
  for (const auto& provider : kNotYetCovered) EXPECT_TRUE(missing.contains(provider)) << provider;
}

}  // namespace
}  // namespace nuvex::providers
