// The provider list, defaults and custom providers through `nuvex acp`,
// driven by the protocol library's own client (providers_e2e.mjs).

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/nuvex_process.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "providers/declarative/custom_providers.hpp"
#include "providers/init/registry_cell.hpp"
#include "store/config/paths.hpp"

namespace nuvex::acp {
namespace {

namespace fs = std::filesystem;
using base::Json;

const fs::path kScript = fs::path(NUVEX_FIXTURES_DIR).parent_path() / "acp" / "providers_e2e.mjs";

TEST(ProviderMethodsEndToEnd, DefaultsRefusalsTheProviderListAndACustomProvidersLife) {
  fakes::SettingsRoot root;
  const fs::path record = root.path() / "record";
  const auto run =
      cli::testing::run_nuvex(root.path(), {kScript.string(), "--record", record.string(), "--", NUVEX_BINARY, "acp"},
                              {{"NUVEX_NPM_DIR", NUVEX_NPM_DIR}}, "node");
  ASSERT_EQ(run.status, 0) << run.err << "\nagent's standard error:\n" << fakes::read_file(record / "agent.stderr");

  // One entry per provider the registry of the same settings holds.
  std::set<std::string> listed;
  std::size_t count = 0;
  std::istringstream out(run.out);
  for (std::string line; std::getline(out, line);) {
    const Json parsed = Json::parse(line, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("listed")) continue;
    for (const auto& id : parsed["listed"]) {
      listed.insert(id.get<std::string>());
      ++count;
    }
  }
  std::set<std::string> registered;
  auto providers = providers::init::providers();
  ASSERT_TRUE(providers);
  for (const auto& entry : *providers) registered.insert(entry.first.name);
  EXPECT_FALSE(listed.empty());
  EXPECT_EQ(count, listed.size());
  EXPECT_EQ(listed, registered);

  // The custom provider's file and key are gone again.
  EXPECT_FALSE(fs::exists(providers::declarative::custom_providers_dir() / "custom_e2e_box.json"));
  const fs::path secrets = config::Paths::config_dir() / "secrets.yaml";
  const std::string stored = fs::exists(secrets) ? fakes::read_file(secrets) : std::string();
  EXPECT_EQ(stored.find("CUSTOM_E2E_BOX_API_KEY"), std::string::npos);
}

}  // namespace
}  // namespace nuvex::acp
