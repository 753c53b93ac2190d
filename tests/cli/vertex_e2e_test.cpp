// `nuvex run` as a whole process on Vertex AI: the built binary with a
// service-account file whose token endpoint, and the Vertex AI address, are
// a loopback stand-in, in a settings root of its own with the keyring off.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "fakes/anthropic_sse.hpp"
#include "fakes/fake_google_cloud.hpp"
#include "fakes/gemini_sse.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::cli {
namespace {

using base::Json;
using fakes::FakeGoogleCloud;
using testing::EnvList;

std::string answer_text(const std::string& stdout_data) {
  auto doc = base::parse_json(stdout_data);
  std::string text;
  if (!doc || !doc->contains("messages") || (*doc)["messages"].empty()) return text;
  for (const auto& block : (*doc)["messages"].back()["content"])
    if (block.value("type", "") == "text") text += block.value("text", "");
  return text;
}

class VertexE2e : public ::testing::Test {
 protected:
  testing::NuvexRun run(const std::string& model, const std::string& location, EnvList extra = {}) {
    EnvList env = {{"NUVEX_PROVIDER", "gcp_vertex_ai"},
                   {"NUVEX_MODEL", model},
                   {"GCP_PROJECT_ID", "e2e-project"},
                   {"GCP_LOCATION", location},
                   {"GCP_VERTEX_ENDPOINT", cloud_.origin()},
                   {"GCP_RESOURCE_MANAGER_HOST", cloud_.origin()},
                   {"GOOGLE_APPLICATION_CREDENTIALS", cloud_.write_service_account_file().string()},
                   {"NUVEX_PROVIDER_SKIP_BACKOFF", "true"}};
    for (auto& entry : extra) env.push_back(std::move(entry));
    return testing::run_nuvex(root_.path(), {"run", "-t", "hi", "--no-profile", "--output-format", "json"}, env);
  }
  std::vector<fakes::SeenRequest> vertex_requests() {
    std::vector<fakes::SeenRequest> out;
    for (auto& r : cloud_.seen())
      if (r.path.starts_with("/v1")) out.push_back(std::move(r));
    return out;
  }

  fakes::TempDir root_{"nuvex-vertex-e2e"};
  FakeGoogleCloud cloud_;
};

TEST_F(VertexE2e, AClaudeTurnSignsInWithTheServiceAccountAndStreams) {
  cloud_.set_default_reply({200, fakes::anthropic_text_reply("Hello from Vertex")});
  const auto out = run("claude-sonnet-4@20250514", "us-east5");
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(answer_text(out.out), "Hello from Vertex");

  const auto seen = cloud_.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].path, "/token");
  EXPECT_EQ(seen[0].params.find("grant_type")->second, fakes::kGoogleJwtGrant);
  EXPECT_EQ(cloud_.check_assertion(seen[0].params.find("assertion")->second), "");

  const auto requests = vertex_requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(r.target,
              "/v1/projects/e2e-project/locations/us-east5/publishers/anthropic/models/"
              "claude-sonnet-4@20250514:streamRawPredict");
    EXPECT_EQ(r.header("Authorization"), "Bearer ya29.token-1");
    EXPECT_EQ(r.json["anthropic_version"], "vertex-2023-10-16");
    EXPECT_EQ(r.json["stream"], true);
  }
}

TEST_F(VertexE2e, AGeminiTurnRidesOutTwoRateLimits) {
  cloud_.script({{429, "{}", "application/json"}, {429, "{}", "application/json"}});
  cloud_.set_default_reply({200, fakes::gemini_text_reply("Gemini answers")});
  const auto out = run("gemini-2.5-flash", "us-central1");
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(answer_text(out.out), "Gemini answers");
  const auto requests = vertex_requests();
  ASSERT_GE(requests.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[i].target,
              "/v1beta1/projects/e2e-project/locations/us-central1/publishers/google/models/"
              "gemini-2.5-flash:streamGenerateContent?alt=sse");
  }
  EXPECT_EQ(cloud_.count("/token"), 1u);
}

TEST_F(VertexE2e, ARefusedTokenIsReloadedOnce) {
  cloud_.script({{401, "{}", "application/json"}});
  cloud_.set_default_reply({200, fakes::gemini_text_reply("after reload")});
  // Without the session's naming call beside it, the turn is the only
  // caller: nothing here depends on which of two requests the refusal meets,
  // or on whether the process ends before the other retries.
  const auto out = run("gemini-2.5-flash", "us-central1", {{"NUVEX_DISABLE_SESSION_NAMING", "true"}});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(answer_text(out.out), "after reload");
  // One token, refused; one reload; the request again with the new token.
  EXPECT_EQ(cloud_.count("/token"), 2u);
  const auto requests = vertex_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer ya29.token-1");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer ya29.token-2");
}

TEST_F(VertexE2e, TheModelListOverAcpIsNarrowedByTheOrganisationPolicy) {
  cloud_.set_org_policy(R"({"listPolicy":{"allowedValues":["projects/e2e-project/publishers/google/models/*"]}})");
  const std::string out_file = (root_.path() / "acp.out").string();
  // The agent ends on the end of its input, so the input stays open until
  // the answer has come.
  const std::string script =
      "( printf '%s\\n' "
      "'{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":1,"
      "\"clientCapabilities\":{}}}' "
      "'{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"_nuvex/unstable/providers/supported-models/list\","
      "\"params\":{\"providerId\":\"gcp_vertex_ai\"}}'; "
      "while ! grep -q '\"id\":2' " +
      out_file +
      " 2>/dev/null; do sleep 0.05; done ) | "
      "GCP_PROJECT_ID=e2e-project GCP_RESOURCE_MANAGER_HOST=" +
      cloud_.origin() + " GOOGLE_APPLICATION_CREDENTIALS=" + cloud_.write_service_account_file().string() +
      " \"$NUVEX\" acp >" + out_file;
  const auto run = testing::run_shell(root_.path(), script);
  ASSERT_EQ(run.status, 0) << run.err;
  std::ifstream in(out_file);
  std::string line;
  Json answer;
  while (std::getline(in, line)) {
    auto doc = base::parse_json(line);
    if (doc && doc->value("id", 0) == 2) answer = *doc;
  }
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  EXPECT_EQ(answer["result"]["models"],
            (Json{"gemini-3.1-flash-lite", "gemini-3.1-pro-preview", "gemini-3-flash-preview", "gemini-2.5-pro",
                  "gemini-2.5-flash", "gemini-2.5-flash-lite"}));
  EXPECT_EQ(cloud_.count(":getEffectiveOrgPolicy"), 1u);
}

TEST_F(VertexE2e, ALocationThatWouldChangeTheHostIsRefused) {
  const auto out = run("gemini-2.5-flash", "evil.example/#");
  EXPECT_NE(out.status, 0);
  EXPECT_NE((out.err + out.out).find("GCP_LOCATION must be \"global\" or letters, digits and hyphens: evil.example/#"),
            std::string::npos)
      << out.err << out.out;
  EXPECT_TRUE(cloud_.seen().empty());
}

}  // namespace
}  // namespace nuvex::cli
