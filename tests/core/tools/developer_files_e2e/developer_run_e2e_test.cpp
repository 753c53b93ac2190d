// `nuvex run --with-builtin developer` as a whole process against a loopback
// OpenAI-compatible model that has the shell run `echo hi`.

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "fakes/loopback_server.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/scripted_openai_server.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::tools::developer {
namespace {

using base::Json;

// The agent's first turn gets a shell call, later ones text; requests without
// tools (the session's name) get text and are not kept.
class ShellCallingModel {
 public:
  ShellCallingModel()
      : server_([this](httplib::Server& server, const base::CancellationToken&) {
          server.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
            auto request = Json::parse(req.body);
            std::size_t n = 0;
            if (!request.value("tools", Json::array()).empty()) {
              std::lock_guard lock(mu_);
              requests_.push_back(std::move(request));
              n = requests_.size();
            }
            const auto reply = n == 1 ? fakes::OpenAiReply::tool_call("call_1", "shell", R"({"command":"echo hi"})")
                                      : fakes::OpenAiReply::text("Done");
            res.set_content(reply.body, "text/event-stream");
          });
        }) {}

  std::vector<Json> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string origin() const { return server_.origin(); }

 private:
  mutable std::mutex mu_;
  std::vector<Json> requests_;
  fakes::LoopbackServer server_;
};

TEST(DeveloperRun, ShellCallIsAnsweredStoredAndSentBack) {
  fakes::TempDir root("dev-run");
  ShellCallingModel model;
  auto run = cli::testing::run_nuvex(
      root.path(), {"run", "-t", "say hi", "--no-profile", "--with-builtin", "developer", "--output-format", "json"},
      {{"NUVEX_PROVIDER", "openai"},
       {"NUVEX_MODEL", "gpt-4o"},
       {"OPENAI_API_KEY", "test-key"},
       {"OPENAI_HOST", model.origin()},
       {"NUVEX_TELEMETRY_ENABLED", "false"},
       {"NUVEX_MODE", "auto"}});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const auto requests = model.requests();
  ASSERT_EQ(requests.size(), 2u) << run.out << run.err;

  // The five tools under their bare names. The request lists every tool by
  // name, so they come in that order, other extensions' tools around them.
  const std::vector<std::string> developer = {"edit", "read_image", "shell", "tree", "write"};
  std::vector<std::string> listed;
  for (const auto& tool : requests[0]["tools"]) {
    const std::string name = tool["function"]["name"];
    if (std::find(developer.begin(), developer.end(), name) != developer.end()) listed.push_back(name);
  }
  EXPECT_EQ(listed, developer) << requests[0]["tools"].dump();

  // The stored answer: the shell's visible text and its structured output.
  const Json doc = Json::parse(run.out);
  const Json* response = nullptr;
  for (const auto& message : doc["messages"])
    for (const auto& content : message["content"])
      if (content.value("type", "") == "toolResponse") response = &content;
  ASSERT_NE(response, nullptr) << run.out;
  EXPECT_EQ((*response)["id"], "call_1");
  const Json& result = (*response)["toolResult"]["value"];
  EXPECT_EQ(result["isError"], false) << result.dump();
  EXPECT_EQ(result["content"][0]["text"], "hi") << result.dump();
  EXPECT_EQ(result["content"][0]["annotations"], (Json{{"priority", 0.0}})) << result.dump();
  EXPECT_EQ(result["structuredContent"]["stdout"], "hi") << result.dump();
  EXPECT_EQ(result["structuredContent"]["exit_code"], 0) << result.dump();

  // The next request carries it back to the model.
  const Json& messages = requests[1]["messages"];
  const Json* tool_message = nullptr;
  for (const auto& message : messages)
    if (message.value("role", "") == "tool") tool_message = &message;
  ASSERT_NE(tool_message, nullptr) << messages.dump();
  EXPECT_EQ((*tool_message)["tool_call_id"], "call_1");
  EXPECT_NE(tool_message->dump().find("hi"), std::string::npos) << tool_message->dump();
}

}  // namespace
}  // namespace nuvex::tools::developer
