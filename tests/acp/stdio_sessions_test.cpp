// The session operations through a real `nuvex acp` on pipes: what a client
// on stdio sees, exact texts and the order of replies and notifications.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fd.hpp"
#include "base/json.hpp"
#include "fakes/fake_mcp_http_server.hpp"
#include "fakes/fake_mcp_script.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/settings_root.hpp"

namespace nuvex::acp {
namespace {

using base::Json;

class StdioSessions : public fakes::SettingsRootTest {
 protected:
  StdioSessions() : SettingsRootTest({"NUVEX_LOG"}) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    base::Fd child_in(in[0]), child_out(out[1]);
    to_child_ = base::Fd(in[1]);
    from_child_ = base::Fd(out[0]);
    pid_ = cli::testing::spawn_nuvex_on(child_in.get(), child_out.get(), -1, root(), {"acp"},
                                        {{"NUVEX_PROVIDER", "openai"},
                                         {"NUVEX_MODEL", "gpt-4o"},
                                         {"OPENAI_API_KEY", "sk-test"},
                                         {"OPENAI_HOST", "http://127.0.0.1:9"}});
    EXPECT_GT(pid_, 0);
  }
  ~StdioSessions() override {
    to_child_.reset();
    int status = 0;
    while (pid_ > 0 && ::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
  }

  // Sends a request; the messages up to and including its answer, in order.
  std::vector<Json> call(int id, std::string_view method, Json params) {
    const std::string line =
        base::to_compact(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}) +
        "\n";
    EXPECT_EQ(base::write_all(to_child_.get(), line), 0);
    std::vector<Json> seen;
    for (;;) {
      auto message = next();
      if (!message) {
        ADD_FAILURE() << "no answer to " << method;
        return seen;
      }
      seen.push_back(*message);
      if (message->contains("id") && (*message)["id"] == id && !message->contains("method")) return seen;
    }
  }

  std::optional<Json> next() {
    std::string line;
    char c;
    for (;;) {
      pollfd p{from_child_.get(), POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0 || ::read(from_child_.get(), &c, 1) != 1) return std::nullopt;
      if (c == '\n') break;
      line += c;
    }
    auto parsed = base::parse_json(line);
    if (!parsed) return std::nullopt;
    return *parsed;
  }

  base::Fd to_child_, from_child_;
  pid_t pid_ = -1;
};

TEST_F(StdioSessions, NewListAndDeleteOverStdio) {
  call(1, "initialize", Json{{"protocolVersion", 1}, {"clientCapabilities", Json::object()}});

  auto refused = call(2, "session/new", Json{{"cwd", "rel/dir"}, {"mcpServers", Json::array()}});
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["error"],
            (Json{{"code", -32602}, {"message", "Invalid params"}, {"data", "cwd must be an absolute path"}}));

  auto created =
      call(3, "session/new",
           Json{{"cwd", root().string()}, {"mcpServers", Json::array()}, {"_meta", {{"sessionTitle", " T "}}}});
  ASSERT_EQ(created.size(), 1u);  // the set-up notifications follow the reply
  const Json& result = created[0]["result"];
  const std::string id = result["sessionId"];
  EXPECT_EQ(result["configOptions"].size(), 4u);
  EXPECT_EQ(result["configOptions"][0]["options"][0], (Json{{"value", "nuvex"}, {"name", "Nuvex (Default)"}}));
  std::vector<std::string> updates;
  for (int i = 0; i < 2; ++i) {
    auto n = next();
    ASSERT_TRUE(n);
    EXPECT_EQ((*n)["params"]["sessionId"], id);
    updates.push_back((*n)["params"]["update"]["sessionUpdate"]);
  }
  EXPECT_EQ(updates, (std::vector<std::string>{"usage_update", "available_commands_update"}));

  auto listed = call(4, "session/list", Json{{"_meta", {{"includeEmpty", true}}}});
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_EQ(listed[0]["result"]["sessions"].size(), 1u);
  EXPECT_EQ(listed[0]["result"]["sessions"][0]["title"], "T");
  EXPECT_EQ(listed[0]["result"]["sessions"][0]["_meta"]["userSetName"], true);

  EXPECT_EQ(call(5, "session/delete", Json{{"sessionId", id}})[0]["result"], Json::object());
  EXPECT_EQ(call(6, "session/delete", Json{{"sessionId", id}})[0]["error"],
            (Json{{"code", -32603}, {"message", "Internal error"}, {"data", "Session not found"}}));
}

// A streamable-HTTP server in mcpServers that takes the connection and never
// answers: session/new answers once the server's time-out has passed, with
// the server reported as failed.
TEST_F(StdioSessions, ANewSessionAnswersWithAServerThatNeverAnswersReportedAsFailed) {
  fakes::FakeMcpScript mute(Json{{"mode", "mute"}});
  fakes::FakeMcpHttpServer server(mute);
  call(1, "initialize", Json{{"protocolVersion", 1}, {"clientCapabilities", Json::object()}});
  const Json http{{"type", "http"},
                  {"name", "h"},
                  {"url", server.url()},
                  {"headers", Json::array()},
                  {"_meta", {{"timeout", 2}}}};
  auto created = call(2, "session/new", Json{{"cwd", root().string()}, {"mcpServers", Json::array({http})}});
  ASSERT_FALSE(created.empty());
  const Json& answer = created.back();
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  // The built-in extensions come before it.
  const Json& results = answer["result"]["_meta"]["extensionResults"];
  ASSERT_FALSE(results.empty()) << answer.dump();
  EXPECT_EQ(results.back(), (Json{{"name", "h"},
                                  {"success", false},
                                  {"error", "failed to initialize MCP client: no initialize response within PT2S"}}));
}

}  // namespace
}  // namespace nuvex::acp
