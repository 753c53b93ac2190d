// The scripted fake MCP server that the client's tests run against: it
// answers from its script and records what it was sent.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/process.hpp"
#include "fakes/fake_mcp_http_server.hpp"
#include "fakes/fake_mcp_script.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_dir.hpp"
#include "net/http_client.hpp"

namespace nuvex::mcp {
namespace {

std::vector<base::Json> json_lines(const std::string& text) {
  std::vector<base::Json> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(base::Json::parse(text.substr(start, end - start)));
  return lines;
}

// Runs the fake with `input` on its standard input.
base::ProcessOutput run_fake(const std::string& input) {
  auto out = base::run_process(
      {.program = "/bin/sh", .args = {"-c", R"(printf '%s' "$1" | "$0")", NUVEX_FAKE_MCP_SERVER, input}});
  EXPECT_TRUE(out.has_value()) << out.error().message();
  return out.value_or(base::ProcessOutput{});
}

TEST(FakeMcpServer, AnswersFromItsScriptAndRecordsWhatItReceives) {
  fakes::TempDir dir;
  fakes::write_file(dir / "script.json", R"({
    "tools": {"items": [{"name": "a", "inputSchema": {}}, {"name": "b", "inputSchema": {}, "_meta": {"k": 1}}],
              "page_size": 1},
    "calls": {"b": {"progress": 1, "error": {"code": -32000, "message": "no"}}}})");
  testing::ScopedEnv script("FAKE_MCP_SCRIPT", (dir / "script.json").c_str());
  testing::ScopedEnv record("FAKE_MCP_RECORD", (dir / "record.jsonl").c_str());

  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"1"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"a","arguments":{"message":"hi"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"b","_meta":{"progressToken":7}}})"
      "\n";
  base::ProcessOutput out = run_fake(input);
  EXPECT_TRUE(out.status.success()) << out.status.to_string() << out.stderr_data;

  auto answers = json_lines(out.stdout_data);
  ASSERT_EQ(answers.size(), 5u) << out.stdout_data;
  EXPECT_EQ(answers[0]["result"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(answers[1].dump(), R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"b","inputSchema":{},)"
                               R"("_meta":{"k":1}}]}})");
  EXPECT_EQ(answers[2].dump(), R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"hi"}]}})");
  EXPECT_EQ(answers[3]["params"]["progressToken"], 7);
  EXPECT_EQ(answers[4].dump(), R"({"jsonrpc":"2.0","id":4,"error":{"code":-32000,"message":"no"}})");

  auto recorded = json_lines(fakes::read_file(dir / "record.jsonl"));
  ASSERT_EQ(recorded.size(), 6u);
  EXPECT_EQ(recorded[0]["env"]["FAKE_MCP_RECORD"], (dir / "record.jsonl").string());
  EXPECT_EQ(recorded[0]["argv"][0], NUVEX_FAKE_MCP_SERVER);
  EXPECT_EQ(recorded[2],
            (base::Json{{"dir", "in"}, {"message", {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}}}));
  EXPECT_EQ(recorded[5]["message"]["id"], 4);
}

TEST(FakeMcpServer, CanWriteBytesToStderrAndExitBeforeTheHandshake) {
  fakes::TempDir dir;
  fakes::write_file(dir / "script.json", R"({"startup": {"stderr": "bad \\xff byte", "exit": 3}})");
  testing::ScopedEnv script("FAKE_MCP_SCRIPT", (dir / "script.json").c_str());

  base::ProcessOutput out =
      run_fake(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"
               "\n");
  EXPECT_EQ(out.status.code, 3);
  EXPECT_EQ(out.stderr_data, "bad \xff byte");
  EXPECT_EQ(out.stdout_data, "");
}

// --- over HTTP -------------------------------------------------------------

std::string rpc(int id, const std::string& method, const base::Json& params = base::Json::object()) {
  return base::Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
}

net::HttpResponse post(const net::HttpClient& client, const std::string& url, const std::string& body,
                       net::Headers headers = {}) {
  headers.emplace_back("Content-Type", "application/json");
  auto res = client.send({.method = "POST", .url = url, .headers = headers, .body = body, .follow_redirects = false});
  EXPECT_TRUE(res) << res.error().message();
  return res.value_or(net::HttpResponse{});
}

// The JSON messages of an event-stream body, in order.
std::vector<base::Json> events(const std::string& body) {
  std::vector<base::Json> out;
  std::size_t start = 0;
  for (std::size_t end; (end = body.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = body.substr(start, end - start);
    if (line.starts_with("data: ")) out.push_back(base::Json::parse(line.substr(6)));
  }
  return out;
}

TEST(FakeMcpServer, ServesItsScriptOverHttpWithASessionAndRecordsEveryRequestsHeaders) {
  fakes::FakeMcpScript script(base::Json::parse(R"({
      "http": {"reply": {"tools/call": "sse"}, "priming": true, "get": "stream"},
      "calls": {"slow": {"progress": 1}}, "answers": {"resources/read": {"log": 1}}})"));
  fakes::FakeMcpHttpServer server(script);
  ASSERT_EQ(server.url(), "http://127.0.0.1:" + std::to_string(server.port()) + "/mcp");
  net::HttpClient client;

  auto init = post(client, server.url(), rpc(1, "initialize", {{"protocolVersion", "2025-11-25"}}), {{"X-Probe", "a"}});
  EXPECT_EQ(init.status, 200);
  EXPECT_EQ(init.header("Content-Type"), "application/json");
  EXPECT_EQ(init.header("Mcp-Session-Id"), "fake-session-1");
  EXPECT_EQ(base::Json::parse(init.body)["result"]["protocolVersion"], "2025-11-25");

  // Requests of the session without its id, or with another one, are refused.
  EXPECT_EQ(post(client, server.url(), rpc(2, "ping")).status, 400);
  EXPECT_EQ(post(client, server.url(), rpc(2, "ping"), {{"Mcp-Session-Id", "other"}}).status, 404);
  const net::Headers session = {{"Mcp-Session-Id", "fake-session-1"}};

  // An event-stream reply: priming event, the call's notification, its answer.
  auto call =
      post(client, server.url(), rpc(3, "tools/call", {{"name", "slow"}, {"arguments", {{"message", "hi"}}}}), session);
  EXPECT_EQ(call.header("Content-Type"), "text/event-stream");
  EXPECT_TRUE(call.body.starts_with("id: 0\ndata:\n\n")) << call.body;
  auto got = events(call.body);
  ASSERT_EQ(got.size(), 2u) << call.body;
  EXPECT_EQ(got[0]["method"], "notifications/progress");
  EXPECT_EQ(got[1]["result"]["content"][0]["text"], "hi");

  // The GET stream carries what a JSON-replied request says besides its answer.
  auto stream =
      client.send_streaming({.method = "GET", .url = server.url(), .headers = {{"Accept", "text/event-stream"}}});
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_EQ(stream->header("Content-Type"), "text/event-stream");
  auto lines = std::move(*stream).lines();
  std::optional<base::Json> logged;
  std::jthread reader([&] {
    while (auto line = lines.next()) {
      if (!*line) break;
      if ((*line)->starts_with("data: {")) {
        logged = base::Json::parse((*line)->substr(6));
        break;
      }
    }
  });
  // The stream is only registered once its head went out, which it has.
  auto chatty = post(client, server.url(), rpc(4, "resources/read", {{"uri", "file:///a"}}), session);
  EXPECT_EQ(chatty.header("Content-Type"), "application/json");
  EXPECT_EQ(base::Json::parse(chatty.body)["result"]["contents"][0]["text"], "contents of file:///a");
  reader.join();
  ASSERT_TRUE(logged);
  EXPECT_EQ((*logged)["method"], "notifications/message");

  EXPECT_EQ(post(client, server.url(), base::Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}.dump(),
                 session)
                .status,
            202);
  auto del = client.send({.method = "DELETE", .url = server.url(), .headers = session});
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200);
  EXPECT_EQ(post(client, server.url(), rpc(5, "ping"), session).status, 404);

  auto seen = fakes::FakeMcpHttpServer::requests(script);
  ASSERT_EQ(seen.size(), 9u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["target"], "/mcp");
  EXPECT_EQ(seen[0]["headers"]["x-probe"], "a");
  EXPECT_EQ(seen[0]["message"]["method"], "initialize");
  EXPECT_EQ(seen[4]["method"], "GET");
  EXPECT_EQ(seen[4]["headers"]["accept"], "text/event-stream");
  EXPECT_EQ(seen[7]["method"], "DELETE");
  EXPECT_EQ(seen[7]["headers"]["mcp-session-id"], "fake-session-1");
}

TEST(FakeMcpServer, ChallengesPerTokenAndScopeOverHttp) {
  fakes::FakeMcpScript script(base::Json::parse(R"({"http": {"session": "", "auth": {
      "tokens": {"reader": ["read"], "writer": ["read", "write"]},
      "challenge": "Bearer resource_metadata=\"http://127.0.0.1/.well-known/oauth-protected-resource\"",
      "scopes": {"tools/call": ["read"], "tools/call:write": ["read", "write", "admin"]}}}})"));
  fakes::FakeMcpHttpServer server(script);
  net::HttpClient client;
  struct Case {
    const char* token;
    const char* tool;
    int status;
    const char* challenge;
  } cases[] = {
      {nullptr, "read", 401, R"(Bearer resource_metadata="http://127.0.0.1/.well-known/oauth-protected-resource")"},
      {"nobody", "read", 401, R"(Bearer resource_metadata="http://127.0.0.1/.well-known/oauth-protected-resource")"},
      {"reader", "read", 200, nullptr},
      {"reader", "write", 403, R"(Bearer error="insufficient_scope", scope="write admin")"},
      {"writer", "write", 403, R"(Bearer error="insufficient_scope", scope="admin")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.token ? c.token : "-") + " " + c.tool);
    net::Headers headers;
    if (c.token) headers.emplace_back("Authorization", std::string("Bearer ") + c.token);
    auto res = post(client, server.url(), rpc(1, "tools/call", {{"name", c.tool}}), headers);
    EXPECT_EQ(res.status, c.status);
    if (c.challenge) EXPECT_EQ(res.header("WWW-Authenticate"), c.challenge);
    else EXPECT_FALSE(res.header("WWW-Authenticate"));
  }
  // Requests without a scope rule need only a known token.
  EXPECT_EQ(post(client, server.url(), rpc(2, "ping"), {{"Authorization", "Bearer reader"}}).status, 200);
}

TEST(FakeMcpServer, AnswersWithScriptedBytesOverAUnixSocket) {
  fakes::TempDir dir;
  fakes::FakeMcpScript script(base::Json::parse(R"({"mode": "modern", "http": {"responses": {
      "server/discover": {"status": 200, "content_type": "text/event-stream", "body": ""},
      "tools/list": {"status": 307, "headers": {"Location": "http://127.0.0.1:1/elsewhere"}}}}})"));
  fakes::FakeMcpHttpServer server(script, dir / "mcp.sock");
  EXPECT_EQ(server.url(), "http://localhost/mcp");
  net::HttpClient client({.unix_socket = (dir / "mcp.sock").string()});

  auto empty = post(client, server.url(), rpc(1, "server/discover"));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(empty.body, "");
  auto moved = post(client, server.url(), rpc(2, "tools/list"));
  EXPECT_EQ(moved.status, 307);
  EXPECT_EQ(moved.header("Location"), "http://127.0.0.1:1/elsewhere");
  // Unscripted methods are answered from the script as over stdio.
  auto ping = post(client, server.url(), rpc(3, "ping"));
  EXPECT_EQ(base::Json::parse(ping.body),
            (base::Json{{"jsonrpc", "2.0"}, {"id", 3}, {"result", base::Json::object()}}));
  auto missing = client.send({.method = "GET", .url = "http://localhost/other"});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(fakes::FakeMcpHttpServer::requests(script)[0]["headers"]["host"], "localhost");
}

TEST(FakeMcpServer, AScriptItCannotServeOverHttpFailsTheStartWithItsReason) {
  fakes::FakeMcpScript script(base::Json::parse(R"({"http": {"reply": "xml"}})"));
  try {
    fakes::FakeMcpHttpServer server(script);
    ADD_FAILURE() << "started at " << server.url();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "the fake MCP server did not start: fake_mcp_server: http.reply of * must be \"json\" or \"sse\"\n");
  }
}

}  // namespace
}  // namespace nuvex::mcp
