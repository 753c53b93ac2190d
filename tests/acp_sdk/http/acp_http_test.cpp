#include "acp_sdk/http/acp_http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "acp_sdk/agent_side.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"

namespace nuvex::acp_sdk::http {
namespace {

using namespace std::chrono_literals;
using base::Json;

Json parse(std::string_view text) { return base::parse_json(text).value(); }

// Answers initialize and session/new with canned records; a session's first
// update follows its creation, session/set_mode asks the client for a
// permission before it answers, and "_burst" sends its session 32 updates of
// 256 KiB at once before it answers.
class CannedAgent final : public MessageHandler {
 public:
  std::atomic<int> sessions{0};

  base::Expected<void, jsonrpc::ErrorObject> handle_dispatch_from(jsonrpc::IncomingMessage& m,
                                                                  const ClientConnection& client) override {
    if (m.method == "initialize") {
      m.responder.respond(
          Json{{"protocolVersion", 1}, {"agentCapabilities", Json::object()}, {"authMethods", Json::array()}});
    } else if (m.method == "session/new") {
      const std::string id = "sess-" + std::to_string(++sessions);
      m.responder.respond(Json{{"sessionId", id}});
      // The canned answer goes out whether or not the chunk did.
      (void)client.notify(
          "session/update",
          Json{{"sessionId", id},
               {"update",
                {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "hello"}}}}}});
    } else if (m.method == "session/set_mode") {
      client.spawn_task(
          [client, responder = m.responder, session = m.params["sessionId"]](const base::CancellationToken&) {
            auto answer = client.request(
                "session/request_permission",
                Json{{"sessionId", session},
                     {"toolCall", {{"toolCallId", "t1"}, {"title", "probe"}}},
                     {"options", Json::array({{{"optionId", "allow"}, {"name", "Allow"}, {"kind", "allow_once"}}})}});
            responder.respond(Json{{"_meta", {{"permission", answer ? *answer : Json("failed")}}}});
          });
    } else if (m.method == "_burst") {
      client.spawn_task([client, responder = m.responder,
                         session = m.params["sessionId"]](const base::CancellationToken&) {
        int sent = 0;
        for (int i = 0; i < 32; ++i) {
          auto chunk = Json{{"sessionUpdate", "agent_message_chunk"},
                            {"content", {{"type", "text"}, {"text", std::to_string(i) + std::string(256 << 10, 'x')}}}};
          if (client.notify("session/update", Json{{"sessionId", session}, {"update", std::move(chunk)}})) ++sent;
        }
        responder.respond(Json{{"sent", sent}});
      });
    } else if (m.is_request()) {
      m.responder.respond(Json::object());
    }
    return {};
  }
};

class AcpHttp : public ::testing::Test {
 protected:
  std::shared_ptr<CannedAgent> agent_ = std::make_shared<CannedAgent>();
  AcpHttpServer acp_{[agent = agent_](std::unique_ptr<jsonrpc::Transport> transport) {
    (void)serve_agent_side("acp-http-test", std::move(transport), agent);
  }};
  net::HttpServer server_ = [&] {
    auto started = net::HttpServer::start({.routes = {acp_.route("/acp")}});
    if (!started) throw std::runtime_error(started.error().full_message());
    return std::move(*started);
  }();
  std::string url_ = fmt::format("http://127.0.0.1:{}/acp", server_.port());
  net::HttpClient client_;

  net::HttpResponse post(std::string body, net::Headers headers = {}, std::string type = "application/json") {
    headers.emplace_back("Content-Type", type);
    auto response =
        client_.send({.method = "POST", .url = url_, .headers = std::move(headers), .body = std::move(body)});
    if (!response) throw std::runtime_error(response.error().full_message());
    return std::move(*response);
  }
  net::HttpResponse del(net::Headers headers) {
    return client_.send({.method = "DELETE", .url = url_, .headers = std::move(headers)}).value();
  }
  // A connection opened with initialize; its id.
  std::string open() {
    auto response = post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":1}})");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(parse(response.body)["result"]["protocolVersion"], 1);
    return std::string(response.header("acp-connection-id").value_or(""));
  }
  base::Result<net::StreamingResponse> listen(net::Headers headers) {
    headers.emplace_back("Accept", "text/event-stream");
    return client_.send_streaming({.url = url_, .headers = std::move(headers)});
  }
};

TEST_F(AcpHttp, TheLibraryClientStreamsRunAgainstIt) {
  const std::filesystem::path script = std::filesystem::path(NUVEX_FIXTURES_DIR) / "acp_http/sdk_client.mjs";
  for (std::string mode : {"http", "ws"}) {
    SCOPED_TRACE(mode);
    const std::string target = mode == "ws" ? fmt::format("ws://127.0.0.1:{}/acp", server_.port()) : url_;
    auto run = base::run_process({.program = "node",
                                  .args = {script.string(), mode, target},
                                  .env_set = {{"NUVEX_NPM_DIR", NUVEX_NPM_DIR}},
                                  .timeout = 60s});
    ASSERT_TRUE(run) << run.error().full_message();
    ASSERT_TRUE(run->status.success()) << run->stdout_data << run->stderr_data;
    auto seen = parse(run->stdout_data);
    EXPECT_EQ(seen["init"]["protocolVersion"], 1);
    const auto session = seen["session"]["sessionId"].get<std::string>();
    ASSERT_EQ(seen["updates"].size(), 1U);
    EXPECT_EQ(seen["updates"][0]["sessionId"], session);
    EXPECT_EQ(seen["updates"][0]["update"]["content"]["text"], "hello");
    // The agent's request on the session reached the client and its answer
    // came back before the session request was answered.
    EXPECT_EQ(seen["mode_answer"]["_meta"]["permission"]["outcome"]["optionId"], "allow");
    EXPECT_NE(seen["second"]["sessionId"], session);
    if (mode == "http") {
      EXPECT_EQ(seen["deleted"], 202);
    }
  }
  // The WebSocket connection ended with its socket, the HTTP one with DELETE.
  for (int i = 0; i < 100 && acp_.connection_count() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(acp_.connection_count(), 0U);
}

TEST_F(AcpHttp, PostsAreCheckedBeforeTheyReachTheAgent) {
  struct Case {
    std::string name, body, type;
    net::Headers headers;
    int status;
    std::string answer;
  };
  const std::string initialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
  const std::vector<Case> cases = {
      {"not JSON media", "{}", "text/plain", {}, 415, "Unsupported Media Type"},
      {"bad JSON",
       "{",
       "application/json",
       {},
       400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"not an object", "5", "application/json; charset=utf-8", {}, 400, "Invalid JSON-RPC message"},
      {"no connection",
       R"({"jsonrpc":"2.0","id":1,"method":"session/new"})",
       "application/json",
       {},
       400,
       "Missing Acp-Connection-Id"},
      {"unknown connection",
       R"({"jsonrpc":"2.0","id":1,"method":"session/new"})",
       "application/json",
       {{"Acp-Connection-Id", "nope"}},
       404,
       "Unknown Acp-Connection-Id"},
      {"initialize on a connection",
       initialize,
       "application/json",
       {{"Acp-Connection-Id", "x"}},
       400,
       "Initialize not allowed on existing connection"},
      {"initialize without id",
       R"({"jsonrpc":"2.0","id":null,"method":"initialize"})",
       "application/json",
       {},
       400,
       "Initialize request must include an ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = post(c.body, c.headers, c.type);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.answer);
  }
  auto batch = post("[" + initialize + "]");
  EXPECT_EQ(batch.status, 400);
  EXPECT_EQ(batch.header("content-type").value_or(""), "application/json");
  auto error = parse(batch.body);
  EXPECT_TRUE(error["id"].is_null());
  EXPECT_EQ(error["error"]["code"], -32600);

  const std::string id = open();
  ASSERT_FALSE(id.empty());
  const std::vector<Case> scoped = {
      {"scoped method without header",
       R"({"jsonrpc":"2.0","id":2,"method":"session/prompt","params":{}})",
       "",
       {{"Acp-Connection-Id", id}},
       400,
       "Missing Acp-Session-Id"},
      {"params name a session",
       R"({"jsonrpc":"2.0","id":2,"method":"x/y","params":{"sessionId":"a"}})",
       "",
       {{"Acp-Connection-Id", id}},
       400,
       "Missing Acp-Session-Id"},
      {"header and params differ",
       R"({"jsonrpc":"2.0","id":2,"method":"session/prompt","params":{"sessionId":"a"}})",
       "",
       {{"Acp-Connection-Id", id}, {"Acp-Session-Id", "b"}},
       400,
       "Mismatched Acp-Session-Id"},
      {"accepted",
       R"({"jsonrpc":"2.0","id":2,"method":"session/prompt","params":{"sessionId":"a"}})",
       "",
       {{"Acp-Connection-Id", id}, {"Acp-Session-Id", "a"}},
       202,
       ""},
  };
  for (const auto& c : scoped) {
    SCOPED_TRACE(c.name);
    auto response = post(c.body, c.headers);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.answer);
  }
}

// A POST the strict reader refuses for a repeated key is routed as what it
// reads as; the agent's refusal comes on the stream its answer belongs to.
TEST_F(AcpHttp, ARepeatedKeyIsTheAgentsToRefuse) {
  const std::string id = open();
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":3,"method":"session/list","params":{"cursor":"a","cursor":"b"}})",
                 {{"Acp-Connection-Id", id}})
                .status,
            202);
  auto stream = listen({{"Acp-Connection-Id", id}});
  ASSERT_TRUE(stream);
  ASSERT_EQ(stream->status, 200);
  auto lines = std::move(*stream).lines();
  auto line = lines.next();
  ASSERT_TRUE(line && *line);
  ASSERT_TRUE((*line)->starts_with("data: "));
  EXPECT_EQ(parse(std::string_view(**line).substr(6)),
            parse(R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Invalid params",)"
                  R"("data":"duplicate field `cursor`"}})"));
  EXPECT_EQ(del({{"Acp-Connection-Id", id}}).status, 202);
  while (auto next = lines.next()) {
    if (!*next) break;
  }
}

TEST_F(AcpHttp, AnswersWaitForTheirStreamWhichTakesOneReceiverUntilDelete) {
  const std::string id = open();
  // The answer to session/new is sent before anyone listens; it waits.
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":7,"method":"session/new","params":{"cwd":"/","mcpServers":[]}})",
                 {{"Acp-Connection-Id", id}})
                .status,
            202);
  EXPECT_EQ(client_.send({.url = url_, .headers = {{"Acp-Connection-Id", id}}})->status, 406);
  EXPECT_EQ(listen({})->status, 400);
  EXPECT_EQ(listen({{"Acp-Connection-Id", "nope"}})->status, 404);

  auto stream = listen({{"Acp-Connection-Id", id}});
  ASSERT_TRUE(stream);
  ASSERT_EQ(stream->status, 200);
  auto second = listen({{"Acp-Connection-Id", id}});
  EXPECT_EQ(second->status, 409);
  auto lines = std::move(*stream).lines();
  auto line = lines.next();
  ASSERT_TRUE(line && *line);
  ASSERT_TRUE((*line)->starts_with("data: "));
  auto answer = parse(std::string_view(**line).substr(6));
  EXPECT_EQ(answer["id"], 7);
  EXPECT_EQ(answer["result"]["sessionId"], "sess-1");

  // The session's update waited on its own stream.
  auto session = listen({{"Acp-Connection-Id", id}, {"Acp-Session-Id", "sess-1"}});
  ASSERT_TRUE(session);
  EXPECT_EQ(session->status, 200);
  EXPECT_EQ(listen({{"Acp-Connection-Id", id}, {"Acp-Session-Id", "sess-1"}})->status, 409);
  auto session_lines = std::move(*session).lines();
  auto update = session_lines.next();
  ASSERT_TRUE(update && *update);
  EXPECT_EQ(parse(std::string_view(**update).substr(6))["params"]["sessionId"], "sess-1");

  EXPECT_EQ(del({{"Acp-Connection-Id", id}}).status, 202);
  // Deleting ends the streams.
  while (auto next = lines.next()) {
    if (!*next) break;
  }
  EXPECT_EQ(del({{"Acp-Connection-Id", id}}).status, 404);
  EXPECT_EQ(del({}).status, 400);
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","method":"session/cancel"})", {{"Acp-Connection-Id", id}}).status, 404);
}

// Updates sent before their stream is open wait for it, past the bound of
// what a connection keeps: the sender waits for the receiver to come, and
// the receiver gets every one.
TEST_F(AcpHttp, ABurstForAStreamNotOpenYetWaitsForItsReceiver) {
  AcpHttpServer acp(
      [agent = agent_](std::unique_ptr<jsonrpc::Transport> transport) {
        (void)serve_agent_side("acp-http-test", std::move(transport), agent);
      },
      {.max_buffered_bytes = std::size_t{1} << 20});
  auto server = net::HttpServer::start({.routes = {acp.route("/acp")}});
  ASSERT_TRUE(server) << server.error().full_message();
  url_ = fmt::format("http://127.0.0.1:{}/acp", server->port());
  const std::string id = open();
  ASSERT_EQ(post(R"({"jsonrpc":"2.0","id":3,"method":"_burst","params":{"sessionId":"s"}})",
                 {{"Acp-Connection-Id", id}, {"Acp-Session-Id", "s"}})
                .status,
            202);
  // Long enough for the burst to fill what the connection keeps.
  std::this_thread::sleep_for(1s);
  auto session = listen({{"Acp-Connection-Id", id}, {"Acp-Session-Id", "s"}});
  ASSERT_TRUE(session);
  ASSERT_EQ(session->status, 200);
  // The answer follows the updates on the session's stream.
  auto lines = std::move(*session).lines();
  std::vector<Json> messages;
  while (messages.size() < 33) {
    auto line = lines.next();
    ASSERT_TRUE(line && *line) << messages.size();
    if ((*line)->starts_with("data: ")) messages.push_back(parse(std::string_view(**line).substr(6)));
  }
  for (int i = 0; i < 32; ++i) {
    const auto text = messages[i]["params"]["update"]["content"]["text"].get<std::string>();
    EXPECT_TRUE(text.starts_with(std::to_string(i) + "x")) << i;
  }
  EXPECT_EQ(messages[32]["result"]["sent"], 32);
}

namespace beast = boost::beast;
namespace asio = boost::asio;

TEST_F(AcpHttp, WebSocketNamesTheConnectionAndAnswersFramesThatAreNoMessages) {
  asio::io_context io;
  beast::websocket::stream<asio::ip::tcp::socket> ws(io);
  asio::ip::tcp::resolver resolver(io);
  asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(server_.port())));
  beast::websocket::response_type upgrade;
  ws.handshake(upgrade, "127.0.0.1", "/acp");
  EXPECT_EQ(upgrade.result_int(), 101);
  EXPECT_FALSE(std::string(upgrade["Acp-Connection-Id"]).empty());
  auto exchange = [&](std::string text) {
    ws.write(asio::buffer(text));
    beast::flat_buffer buffer;
    ws.read(buffer);
    return parse(beast::buffers_to_string(buffer.data()));
  };
  EXPECT_EQ(exchange("not json"),
            parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"));
  EXPECT_EQ(exchange(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})")["result"]["protocolVersion"], 1);
  // JSON but for a repeated key: the agent refuses it as the request it is.
  EXPECT_EQ(exchange(R"({"jsonrpc":"2.0","id":9,"method":"x/y","params":{"sessionId":"a","sessionId":"b"}})"),
            parse(R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"Invalid params",)"
                  R"("data":"duplicate field `sessionId`"}})"));
  auto again = exchange(R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{}})");
  EXPECT_EQ(again["id"], 2);
  EXPECT_EQ(again["error"]["code"], -32600);
  EXPECT_EQ(exchange(R"({"jsonrpc":"2.0","id":3,"method":"session/new","params":{}})")["result"]["sessionId"],
            "sess-1");
  // The update of the new session follows on the same socket.
  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(parse(beast::buffers_to_string(buffer.data()))["method"], "session/update");
  ws.close(beast::websocket::close_code::normal);
  for (int i = 0; i < 100 && acp_.connection_count() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(acp_.connection_count(), 0U);
}

TEST_F(AcpHttp, AWebSocketWhoseFirstMessageIsNotInitializeIsClosed) {
  asio::io_context io;
  beast::websocket::stream<asio::ip::tcp::socket> ws(io);
  asio::ip::tcp::resolver resolver(io);
  asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(server_.port())));
  ws.handshake("127.0.0.1", "/acp");
  ws.write(asio::buffer(std::string(R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":{}})")));
  beast::flat_buffer buffer;
  beast::error_code ec;
  ws.read(buffer, ec);
  EXPECT_EQ(ec, beast::websocket::error::closed);
  EXPECT_EQ(agent_->sessions.load(), 0);
}

}  // namespace
}  // namespace nuvex::acp_sdk::http
