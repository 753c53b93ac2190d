// `nuvex acp` as a real child process of the protocol library's own client
// (tests/acp/provider_config_e2e.mjs, run with node) setting up a provider
// on a temp settings root, with a loopback models endpoint.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/json.hpp"
#include "base/yaml.hpp"
#include "fakes/fake_provider_server.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::acp {
namespace {

namespace fs = std::filesystem;
using base::Json;

const fs::path kScript = fs::path(NUVEX_FIXTURES_DIR).parent_path() / "acp" / "provider_config_e2e.mjs";

// The settings file `name` somewhere below `root`, read as JSON; {} when there is none.
Json settings_file(const fs::path& root, const std::string& name) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename() != name || entry.path().parent_path().filename() == "etc") continue;
    auto parsed = base::yaml_to_json(fakes::read_file(entry.path()));
    return parsed && parsed->is_object() ? Json(*parsed) : Json::object();
  }
  return Json::object();
}

TEST(ProviderConfigE2e, ASavedProviderReadsMaskedRefreshesOnceAtATimeAndDeletes) {
  fakes::TempDir root{"acp-provider-config-e2e"};
  const fs::path release = root.path() / "release";
  fakes::FakeProviderServer models;
  models.route(
      "GET", "/v1/models",
      {fakes::FakeReply::json(200, {{"object", "list"}, {"data", {{{"id", "gpt-4o"}, {"object", "model"}}}}})});
  models.on_call("GET", "/v1/models", [release](int call) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (call == 1 && !fs::exists(release) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  const fs::path result = root.path() / "result.json";
  auto run = cli::testing::run_nuvex(
      root.path(), {kScript.string(), "--record", (root.path() / "record").string(), "--", NUVEX_BINARY, "acp"},
      {{"NUVEX_NPM_DIR", NUVEX_NPM_DIR},
       {"RESULT_FILE", result.string()},
       {"RELEASE_FILE", release.string()},
       {"MODELS_HOST", models.origin()}},
      "node");
  ASSERT_EQ(run.status, 0) << run.err << "\nagent's standard error:\n"
                           << fakes::read_file(root.path() / "record" / "agent.stderr");
  auto parsed = base::parse_json(fakes::read_file(result));
  ASSERT_TRUE(parsed);
  const Json& r = *parsed;

  EXPECT_EQ(r["save"], (Json{{"status", {{"providerId", "openai"}, {"isConfigured", true}}},
                             {"refresh", {{"started", {"openai"}}, {"skipped", Json::array()}}}}));
  EXPECT_EQ(
      r["read"]["fields"][0],
      (Json{
          {"key", "OPENAI_API_KEY"}, {"value", "sk-a..."}, {"isSet", true}, {"isSecret", true}, {"required", false}}));
  EXPECT_EQ(r["status"], (Json{{"statuses",
                                {{{"providerId", "anthropic"}, {"isConfigured", false}},
                                 {{"providerId", "openai"}, {"isConfigured", true}}}}}));
  EXPECT_EQ(r["whileRunning"], (Json{{"started", Json::array()},
                                     {"skipped", {{{"providerId", "openai"}, {"reason", "already_refreshing"}}}}}));
  EXPECT_EQ(r["after"]["started"], Json({"openai"}));
  EXPECT_EQ(r["delete"]["status"]["isConfigured"], false);
  EXPECT_GE(models.count("GET", "/v1/models"), 1U);

  EXPECT_FALSE(settings_file(root.path(), "secrets.yaml").contains("OPENAI_API_KEY"));
  EXPECT_FALSE(settings_file(root.path(), "config.yaml").contains("OPENAI_HOST"));
}

}  // namespace
}  // namespace nuvex::acp
