// `nuvex run -t hi` against a loopback model with the LLM-tracing keys set
// and the base URL pointing at a loopback ingestion fake: what it receives
// before the program exits (the run is far shorter than the sender's five
// seconds), and a service that refuses the keys. An ACP session held open
// for more than two of the sender's periods posts while it runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "cli/session/e2e/loopback_model.hpp"
#include "cli/telemetry/acp_shell_client.hpp"
#include "fakes/langfuse_server.hpp"

namespace nuvex::cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPublic = "pk-lf-e2e";
constexpr const char* kSecret = "sk-lf-Hw7Qe2Lr5Nz";

class LangfuseRunTest : public LoopbackModel {
 protected:
  testing::EnvList tracing_env() const {
    return {{"LANGFUSE_PUBLIC_KEY", kPublic}, {"LANGFUSE_SECRET_KEY", kSecret}, {"LANGFUSE_URL", server.base_url()}};
  }
  testing::NuvexRun run() { return nuvex({"run", "-t", "hi"}, tracing_env()); }

  // Every log file of the settings root, one after another.
  std::string log_text() const {
    std::string out;
    for (const auto& entry : fs::recursive_directory_iterator(root_.path()))
      if (entry.is_regular_file() && entry.path().extension() == ".log") {
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        out += text.str();
      }
    return out;
  }

  fakes::LangfuseServer server{kPublic, kSecret};
};

TEST_F(LangfuseRunTest, AShortRunPostsItsTraceAndObservationsBeforeItExits) {
  const auto out = run();
  ASSERT_EQ(out.status, 0) << out.err;

  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"),
            "Basic " + base::base64_encode(std::string(kPublic) + ":" + kSecret));
  const auto& batch = seen[0].json.at("batch");
  ASSERT_FALSE(batch.empty());

  // The first event opens the process's one trace.
  ASSERT_EQ(batch[0]["type"], "trace-create");
  EXPECT_EQ(batch[0]["body"]["public"], false);
  const auto trace_id = batch[0]["body"]["id"];
  const auto create = std::find_if(batch.begin(), batch.end(), [](const auto& e) {
    return e["type"] == "observation-create" && e["body"]["name"] == "stream_response_from_provider";
  });
  ASSERT_NE(create, batch.end()) << batch.dump();
  EXPECT_EQ((*create)["body"]["traceId"], trace_id);
  const auto observation = (*create)["body"]["id"];
  const auto update = std::find_if(batch.begin(), batch.end(), [&](const auto& e) {
    return e["type"] == "observation-update" && e["body"]["id"] == observation;
  });
  ASSERT_NE(update, batch.end());
  EXPECT_GT(update - batch.begin(), create - batch.begin());
  EXPECT_EQ((*update)["body"]["traceId"], trace_id);
  for (const auto& e : batch) {
    if (e["body"].contains("traceId")) {
      EXPECT_EQ(e["body"]["traceId"], trace_id) << e.dump();
    }
  }
}

TEST_F(LangfuseRunTest, ARefusedKeyIsLoggedWithoutTheSecret) {
  // The fake echoes the Authorization header it was sent in its 401 body.
  server.reply_with(fakes::LangfuseServer::Reply::Unauthorized);
  const auto out = run();
  ASSERT_EQ(out.status, 0) << out.err;
  ASSERT_EQ(server.batches().size(), 1u);

  const std::string logs = log_text();
  EXPECT_NE(logs.find("Failed to send batch to Langfuse"), std::string::npos) << logs;
  EXPECT_NE(logs.find("Langfuse API error: 401 Unauthorized"), std::string::npos) << logs;
  for (const std::string& secret : {std::string(kSecret), base::base64_encode(std::string(kPublic) + ":" + kSecret)}) {
    EXPECT_EQ(logs.find(secret), std::string::npos);
    EXPECT_EQ(out.err.find(secret), std::string::npos);
    EXPECT_EQ(out.out.find(secret), std::string::npos);
  }
}

TEST_F(LangfuseRunTest, AnItemRefusedInAnAcceptedBatchIsLoggedWithItsOwnMessage) {
  server.reply_with(fakes::LangfuseServer::Reply::FirstFails);
  const auto out = run();
  ASSERT_EQ(out.status, 0) << out.err;
  ASSERT_EQ(server.batches().size(), 1u);
  const std::string first_id = server.batches()[0]["batch"][0]["id"];

  std::vector<base::Json> partial;
  std::istringstream lines(log_text());
  for (std::string line; std::getline(lines, line);) {
    auto event = base::parse_json(line);
    ASSERT_TRUE(event) << line;
    if ((*event)["fields"]["message"] == "Partial failure in batch ingestion") partial.push_back(std::move(*event));
  }
  ASSERT_EQ(partial.size(), 1u) << log_text();
  EXPECT_EQ(partial[0]["level"], "ERROR");
  const auto& fields = partial[0]["fields"];
  EXPECT_EQ(fields["id"], first_id);
  EXPECT_EQ(fields["status"], 400);
  EXPECT_EQ(fields["field.message"], "Invalid request data");
  EXPECT_EQ(fields["error"], "\"bad\"");
}

// The sender's period is five seconds, so this takes about eleven: the
// session stays open until the fake has seen two batches, the first of them
// refused.
TEST_F(LangfuseRunTest, AnAcpSessionHeldOpenPostsEveryPeriodAndSendsARefusedBatchAgain) {
  server.reply_next(fakes::LangfuseServer::Reply::ServerError);
  const fs::path release = root_.path() / "release";
  const std::string hold = "tries=0\nuntil [ -e '" + release.native() +
                           "' ]; do\n  tries=$((tries + 1))\n  [ \"$tries\" -lt 550 ] || exit 8\n  sleep 0.1\ndone\n";
  testing::NuvexRun out;
  std::thread session([&] { out = shell(testing::acp_one_prompt_script(hold), tracing_env()); });
  const bool two_batches = server.wait_for_batches(2);
  fakes::write_file(release, "");
  session.join();
  ASSERT_TRUE(two_batches) << out.err;
  ASSERT_EQ(out.status, 0) << out.err;

  // Both arrived while the session was open; the refused events went again,
  // with their ids, ahead of any queued since.
  const auto batches = server.batches();
  const auto& refused = batches[0]["batch"];
  const auto& again = batches[1]["batch"];
  ASSERT_FALSE(refused.empty());
  ASSERT_GE(again.size(), refused.size());
  for (std::size_t i = 0; i < refused.size(); ++i) EXPECT_EQ(again[i], refused[i]) << i;
  const std::string logs = log_text();
  EXPECT_NE(logs.find("Failed to send batch to Langfuse"), std::string::npos) << logs;
  EXPECT_NE(logs.find("Unexpected status code: 500"), std::string::npos) << logs;
}

}  // namespace
}  // namespace nuvex::cli
