#include "mcp_sdk/client.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <thread>

#include "base/channel.hpp"
#include "fakes/memory_transport.hpp"
#include "mcp_sdk/discover_timeout.hpp"
#include "mcp_sdk/server.hpp"

namespace nuvex::mcp {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 30s;

Json parse(std::string_view text) { return base::parse_json(text).value(); }

const Json kClientInfo = {{"name", "nuvex"}, {"version", "1.0"}};
const Json kCapabilities = {{"roots", Json::object()}, {"elicitation", Json::object()}};

// Answers "ping" and "elicitation/create" (accepting with the message as
// content) and keeps every notification.
class TestHandler final : public ClientHandler {
 public:
  ClientIdentity identity() const override { return {"2025-06-18", kCapabilities, kClientInfo}; }
  base::Expected<Json, ErrorData> on_request(const std::string& method, const Json& params,
                                             const base::CancellationToken&) override {
    if (method == "ping") return Json::object();
    if (method == "elicitation/create") return Json{{"action", "accept"}, {"content", params.at("message")}};
    return std::unexpected(ErrorData{-32601, method, {}});
  }
  void on_notification(const std::string& method, const Json& params) override {
    (void)notes.sender.send({method, params});
  }

  base::Channel<std::pair<std::string, Json>> notes = base::unbounded_channel<std::pair<std::string, Json>>();
};

VersionOffer both() { return VersionOffer{{"2026-07-28", "2025-11-25"}, "2025-11-25"}; }

// A server run by `serve` on its own thread until the client goes.
class Served {
 public:
  explicit Served(ServerDefinition def) {
    auto [a, b] = fakes::connected_transports();
    client_end_ = std::move(a);
    thread_ = std::thread(
        [this, t = std::move(b), def = std::move(def)]() mutable { result_ = serve(std::move(t), std::move(def)); });
  }
  ~Served() {
    if (client_end_) client_end_->close();
    thread_.join();
    EXPECT_TRUE(result_.has_value()) << result_.error().message();
  }
  std::unique_ptr<jsonrpc::Transport> take_client_end() { return std::move(client_end_); }

 private:
  std::unique_ptr<jsonrpc::Transport> client_end_;
  std::thread thread_;
  base::Result<void> result_;
};

CallToolResult text_result(std::string text, std::optional<Json> structured = std::nullopt) {
  CallToolResult r;
  r.content.push_back(TextContent{std::move(text), std::nullopt, std::nullopt});
  r.structured_content = std::move(structured);
  return r;
}

ServerDefinition test_server(std::vector<std::string> versions = {"2025-11-25", "2026-07-28"}) {
  ServerDefinition def;
  def.server_info = {{"name", "test-server"}, {"version", "0.1"}};
  def.instructions = "Use the tools.";
  def.protocol_versions = std::move(versions);
  // Hands back what the tool saw: its arguments and the request's `_meta`.
  def.tools.push_back(ServerTool{Tool{.name = "inspect"}, [](const Json& args, ServerRequestContext& ctx) {
                                   return text_result("seen", Json{{"args", args}, {"meta", ctx.meta}});
                                 }});
  // Tells the client about its progress, then asks the user through it.
  def.tools.push_back(ServerTool{
      Tool{.name = "ask"}, [](const Json&, ServerRequestContext& ctx) -> std::expected<CallToolResult, ErrorData> {
        for (int i = 1; i <= 3; ++i)
          (void)ctx.peer->notify("notifications/progress", Json{{"progressToken", "t"}, {"progress", i}});
        auto answer = ctx.peer->request("elicitation/create", Json{{"message", "Proceed?"}}, ctx.token);
        if (!answer) return std::unexpected(ErrorData{-32603, "no answer", {}});
        return text_result(answer->at("content").get<std::string>());
      }});
  // Runs until the client cancels it.
  def.tools.push_back(ServerTool{
      Tool{.name = "wait"}, [](const Json&, ServerRequestContext& ctx) -> std::expected<CallToolResult, ErrorData> {
        if (ctx.token.wait_for(kPatience)) return std::unexpected(ErrorData{-32800, "cancelled", {}});
        return CallToolResult{};
      }});
  return def;
}

std::expected<Json, ServiceError> call(ClientService& client, std::string_view method, Json params) {
  auto pending = client.start_request(method, std::move(params));
  if (!pending) return std::unexpected(pending.error());
  return pending->wait({}, base::deadline_after(kPatience)).value();
}

TEST(ClientService, ClassicHandshakeWithAServedDefinition) {
  Served server(test_server());
  auto handler = std::make_shared<TestHandler>();
  auto client = ClientService::start(server.take_client_end(), handler, std::nullopt).value();
  EXPECT_FALSE(client->is_modern());
  const PeerInfo& info = client->peer_info().value();
  EXPECT_EQ(info.protocol_version, "2025-11-25");  // the handler's 2025-06-18 is not served
  EXPECT_EQ(info.capabilities, (Json{{"tools", Json::object()}}));
  EXPECT_EQ(info.server_info, (Json{{"name", "test-server"}, {"version", "0.1"}}));
  EXPECT_EQ(info.instructions, "Use the tools.");

  auto listed = call(*client, "tools/list", Json::object()).value();
  ASSERT_EQ(listed["tools"].size(), 3u);
  EXPECT_EQ(listed["tools"][0], parse(R"({"name":"inspect","inputSchema":{}})"));

  auto inspected = call(*client, "tools/call", Json{{"name", "inspect"}, {"arguments", {{"x", 1}}}}).value();
  EXPECT_EQ(inspected, parse(R"({"content":[{"type":"text","text":"seen"}],)"
                             R"("structuredContent":{"args":{"x":1},"meta":{"progressToken":2}}})"));

  auto unknown_tool = call(*client, "tools/call", Json{{"name", "nope"}});
  EXPECT_EQ(unknown_tool.error().display(), "Mcp error: -32602: Unknown tool: nope");
  EXPECT_EQ(call(*client, "sampling/anything", Json()).error().display(), "Mcp error: -32601: sampling/anything");
  EXPECT_EQ(call(*client, "ping", Json()).value(), Json::object());
}

TEST(ClientService, ServerRequestsAndNotificationsReachTheHandler) {
  Served server(test_server());
  auto handler = std::make_shared<TestHandler>();
  auto client = ClientService::start(server.take_client_end(), handler, both()).value();
  EXPECT_TRUE(client->is_modern());

  auto asked = call(*client, "tools/call", Json{{"name", "ask"}}).value();
  EXPECT_EQ(asked["content"][0]["text"], "Proceed?");
  for (int i = 1; i <= 3; ++i) {
    auto note = handler->notes.receiver.recv({}, base::deadline_after(kPatience)).value();
    EXPECT_EQ(note.first, "notifications/progress");
    EXPECT_EQ(note.second["progress"], i);
  }

  // "notifications/cancelled" reaches the running tool through its token.
  auto waiting = client->start_request("tools/call", Json{{"name", "wait"}}).value();
  ASSERT_TRUE(client->send_cancelled(waiting.id(), "user gave up").has_value());
  auto cancelled = waiting.wait({}, base::deadline_after(kPatience)).value();
  EXPECT_EQ(cancelled.error().remote.message, "cancelled");
}

TEST(ClientService, ModernProbeAgainstAServedDefinition) {
  Served server(test_server());
  auto client = ClientService::start(server.take_client_end(), std::make_shared<TestHandler>(), both()).value();
  ASSERT_TRUE(client->is_modern());
  const PeerInfo& info = client->peer_info().value();
  EXPECT_EQ(info.protocol_version, "2026-07-28");
  EXPECT_EQ(info.capabilities, (Json{{"tools", Json::object()}}));
  EXPECT_EQ(info.instructions, "Use the tools.");

  // The modern keys join a `_meta` the caller gave, leaving its members.
  auto inspected =
      call(*client, "tools/call", Json{{"name", "inspect"}, {"_meta", {{"agent-session-id", "s1"}}}}).value();
  EXPECT_EQ(inspected["structuredContent"]["meta"], (Json{{"agent-session-id", "s1"},
                                                          {"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                                                          {"io.modelcontextprotocol/clientInfo", kClientInfo},
                                                          {"io.modelcontextprotocol/clientCapabilities", kCapabilities},
                                                          {"progressToken", 1}}));
}

TEST(ClientService, ModernProbeOnTheWire) {
  auto [a, b] = fakes::connected_transports();
  fakes::RawEnd server{std::move(b)};
  std::thread script([&] {
    EXPECT_EQ(server.next(), parse(R"({"jsonrpc":"2.0","id":0,"method":"server/discover","params":{"_meta":{)"
                                   R"("io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                                   R"("io.modelcontextprotocol/clientInfo":{"name":"nuvex","version":"1.0"},)"
                                   R"("io.modelcontextprotocol/clientCapabilities":{"roots":{},"elicitation":{}}}}})"));
    server.send(R"({"jsonrpc":"2.0","id":0,"result":{"supportedVersions":["2026-07-28"],"capabilities":{"tools":{}},)"
                R"("serverInfo":{"name":"s"},"_meta":{"k":"v"}}})");
    // No "initialize" and no "notifications/initialized": the next message is the caller's.
    Json listed = server.next();
    EXPECT_EQ(listed["method"], "tools/list");
    EXPECT_EQ(listed["params"]["_meta"].size(), 3u);
    EXPECT_EQ(listed["params"]["_meta"]["io.modelcontextprotocol/protocolVersion"], "2026-07-28");
    server.send(R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})");
    Json note = server.next();
    EXPECT_EQ(note, parse(R"({"jsonrpc":"2.0","method":"notifications/cancelled",)"
                          R"("params":{"requestId":1,"reason":"timed out"}})"));
  });
  auto client = ClientService::start(std::move(a), std::make_shared<TestHandler>(), both()).value();
  EXPECT_EQ(client->peer_info()->meta, (Json{{"k", "v"}}));
  EXPECT_EQ(client->peer_info()->server_info, (Json{{"name", "s"}}));
  EXPECT_EQ(call(*client, "tools/list", Json()).value(), (Json{{"tools", Json::array()}}));
  ASSERT_TRUE(client->send_cancelled(Json(1), "timed out").has_value());
  script.join();
}

TEST(ClientService, FallsBackToInitializeWhenTheProbeIsRefused) {
  Served server(test_server({"2025-06-18", "2025-11-25"}));
  auto handler = std::make_shared<TestHandler>();
  auto client = ClientService::start(server.take_client_end(), handler, both()).value();
  EXPECT_FALSE(client->is_modern());
  EXPECT_EQ(client->peer_info()->protocol_version, "2025-11-25");  // the offer's fallback, echoed
}

// Plays the server's side of an opening whose probe gets `probe_answer`
// (nothing when none) and checks the classic exchange that follows.
void expect_classic_after_probe(fakes::RawEnd& server, std::optional<std::string> probe_answer,
                                std::string_view version) {
  Json discover = server.next();
  EXPECT_EQ(discover["method"], "server/discover");
  if (probe_answer) server.send(*probe_answer);
  Json init = server.next();
  EXPECT_EQ(init["method"], "initialize");
  EXPECT_EQ(init["params"],
            (Json{{"protocolVersion", version}, {"capabilities", kCapabilities}, {"clientInfo", kClientInfo}}));
  server.send_json(Json{{"jsonrpc", "2.0"}, {"id", init["id"]}, {"result", {{"protocolVersion", version}}}});
  EXPECT_EQ(server.next(), parse(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
}

TEST(ClientService, FallsBackWhenTheProbeGetsNoUsableAnswer) {
  detail::set_discover_timeout(100ms);
  const std::optional<std::string> answers[] = {
      std::nullopt,  // silence
      R"({"jsonrpc":"2.0","id":0,"error":{"code":-32601,"message":"server/discover"}})",
      R"({"jsonrpc":"2.0","id":0,"result":{"supportedVersions":["2025-11-25"]}})",
      R"({"jsonrpc":"2.0","id":0,"result":"odd"})",
  };
  for (const auto& answer : answers) {
    auto [a, b] = fakes::connected_transports();
    fakes::RawEnd server{std::move(b)};
    std::thread script([&] { expect_classic_after_probe(server, answer, "2025-11-25"); });
    auto client = ClientService::start(std::move(a), std::make_shared<TestHandler>(), both());
    script.join();
    ASSERT_TRUE(client.has_value()) << answer.value_or("silence") << ": " << client.error().display();
    EXPECT_FALSE((*client)->is_modern());
    EXPECT_EQ((*client)->peer_info()->protocol_version, "2025-11-25");
    if (!answer) {
      // The probe's late answer goes nowhere; the connection carries on.
      server.send(R"({"jsonrpc":"2.0","id":0,"result":{"supportedVersions":["2026-07-28"]}})");
      auto pending = (*client)->start_request("ping", Json()).value();
      Json ping = server.next();
      server.send_json(Json{{"jsonrpc", "2.0"}, {"id", ping["id"]}, {"result", Json::object()}});
      EXPECT_EQ(pending.wait({}, base::deadline_after(kPatience)).value().value(), Json::object());
    }
  }
}

TEST(ClientService, OpeningFailures) {
  detail::set_discover_timeout(100ms);
  struct Case {
    std::optional<VersionOffer> offer;
    // Lines the server sends after each message it receives; a missing line closes.
    std::vector<std::string> answers;
    std::string error;
  };
  const Case cases[] = {
      {both(), {}, "connection closed: discover response"},
      {std::nullopt, {}, "connection closed: initialize response"},
      {VersionOffer{{"2026-07-28"}, std::nullopt},
       {R"({"jsonrpc":"2.0","id":0,"error":{"code":-32601,"message":"server/discover"}})"},
       "unsupported protocol version: 2026-07-28"},
      {std::nullopt,
       {R"({"jsonrpc":"2.0","id":0,"error":{"code":-32000,"message":"nope"}})"},
       "server error during initialization: -32000: nope"},
      {std::nullopt,
       {R"({"jsonrpc":"2.0","id":0,"result":[]})"},
       "invalid initialize response: invalid type: sequence, expected a map"},
      {std::nullopt,
       {R"({"jsonrpc":"2.0","id":0,"result":{"capabilities":{}}})"},
       "invalid initialize response: missing field `protocolVersion`"},
  };
  for (const auto& c : cases) {
    auto [a, b] = fakes::connected_transports();
    fakes::RawEnd server{std::move(b)};
    std::thread script([&] {
      for (const auto& line : c.answers) {
        server.next();
        server.send(line);
      }
      (void)server.t->receive();  // the next message, or the client's going
      server.t->close();
    });
    auto client = ClientService::start(std::move(a), std::make_shared<TestHandler>(), c.offer);
    script.join();
    ASSERT_FALSE(client.has_value()) << c.error;
    EXPECT_EQ(client.error().display(), c.error);
  }
}

TEST(ClientService, ATokenAbandonsTheOpening) {
  auto [a, b] = fakes::connected_transports();
  fakes::RawEnd server{std::move(b)};
  base::CancellationToken token;
  std::thread script([&] {
    server.next();
    token.cancel();
  });
  auto client = ClientService::start(std::move(a), std::make_shared<TestHandler>(), std::nullopt, token);
  script.join();
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().kind, InitError::Kind::Cancelled);
  EXPECT_EQ(client.error().display(), "cancelled while waiting for initialize response");
}

// A server that reads every message and answers none: the time-out ends the
// opening wherever it waits, the discover probe's own longer wait included.
// The probe has half of the bound, so the handshake fails waiting for
// initialize.
TEST(ClientService, TheTimeoutBoundsTheWholeOpeningOfASilentServer) {
  detail::set_discover_timeout(kPatience);
  struct Case {
    std::optional<VersionOffer> offer;
    std::string error;
  };
  const Case cases[] = {
      {both(), "no initialize response within PT0.2S"},
      {std::nullopt, "no initialize response within PT0.2S"},
  };
  for (const auto& c : cases) {
    auto [a, b] = fakes::connected_transports();
    fakes::RawEnd server{std::move(b)};
    std::thread script([&] {
      for (auto m = server.t->receive(); m && *m; m = server.t->receive()) {}
    });
    {
      auto client = ClientService::start(std::move(a), std::make_shared<TestHandler>(), c.offer, {}, 200ms);
      EXPECT_FALSE(client.has_value()) << c.error;
      if (!client) {
        EXPECT_EQ(client.error().kind, InitError::Kind::Timeout);
        EXPECT_EQ(client.error().display(), c.error);
      }
    }
    script.join();
  }
  detail::set_discover_timeout(detail::kDiscoverTimeout);
}

// A server that ignores "server/discover" and answers "initialize": the
// probe takes only part of a 3 s bound (and of its own 10 s), so the classic
// handshake follows within the bound.
TEST(ClientService, AServerIgnoringDiscoverStartsWithinTheBound) {
  auto [a, b] = fakes::connected_transports();
  fakes::RawEnd server{std::move(b)};
  std::thread script([&] {
    EXPECT_EQ(server.next()["method"], "server/discover");
    Json initialize = server.next();
    EXPECT_EQ(initialize["method"], "initialize");
    server.send_json(Json{{"jsonrpc", "2.0"},
                          {"id", initialize["id"]},
                          {"result", {{"protocolVersion", "2025-11-25"}, {"capabilities", Json::object()}}}});
    EXPECT_EQ(server.next()["method"], "notifications/initialized");
  });
  auto client = ClientService::start(std::move(a), std::make_shared<TestHandler>(), both(), {}, 3s);
  script.join();
  ASSERT_TRUE(client) << client.error().display();
  EXPECT_FALSE((*client)->is_modern());
  EXPECT_EQ((*client)->peer_info()->protocol_version, "2025-11-25");
}

// A modern client against a scripted server for the multi-round requests.
struct ModernScript {
  ModernScript() {
    auto [a, b] = fakes::connected_transports();
    server.t = std::move(b);
    std::thread opening([&] {
      Json discover = server.next();
      server.send_json(
          Json{{"jsonrpc", "2.0"}, {"id", discover["id"]}, {"result", {{"supportedVersions", {"2026-07-28"}}}}});
    });
    client = ClientService::start(std::move(a), handler, both()).value();
    opening.join();
  }
  std::shared_ptr<TestHandler> handler = std::make_shared<TestHandler>();
  fakes::RawEnd server;
  std::shared_ptr<ClientService> client;
};

const char* kInputRequired = R"({"resultType":"input_required","inputRequests":{)"
                             R"("confirm":{"method":"elicitation/create","params":{"message":"Sure?"}},)"
                             R"("other":{"method":"sampling/createMessage","params":{}}},"requestState":"state-1"})";

TEST(ClientService, MultiRoundAnswersInputRequestsAndSendsAgain) {
  ModernScript s;
  std::thread script([&] {
    Json first = s.server.next();
    EXPECT_EQ(first["params"]["name"], "t");
    s.server.send_json(Json{{"jsonrpc", "2.0"}, {"id", first["id"]}, {"result", parse(kInputRequired)}});
    Json second = s.server.next();
    EXPECT_EQ(second["method"], "tools/call");
    EXPECT_EQ(second["params"]["name"], "t");
    EXPECT_EQ(second["params"]["requestState"], "state-1");
    EXPECT_EQ(second["params"]["inputResponses"],
              parse(R"({"confirm":{"action":"accept","content":"Sure?"},)"
                    R"("other":{"error":{"code":-32601,"message":"sampling/createMessage"}}})"));
    // The three protocol keys and the progress token of this round's request.
    EXPECT_EQ(second["params"]["_meta"].size(), 4u);
    EXPECT_EQ(second["params"]["_meta"]["progressToken"], second["id"]);
    s.server.send_json(Json{{"jsonrpc", "2.0"}, {"id", second["id"]}, {"result", {{"content", Json::array()}}}});
  });
  auto result =
      s.client->request_multi_round("tools/call", Json{{"name", "t"}}, {}, base::deadline_after(kPatience), 300s);
  script.join();
  EXPECT_EQ(result.value(), (Json{{"content", Json::array()}}));
}

TEST(ClientService, MultiRoundGivesUpAfterItsRounds) {
  ModernScript s;
  int requests = 0;
  std::thread script([&] {
    for (;;) {
      auto m = s.server.t->receive();
      if (!m || !*m) return;
      ++requests;
      Json request = parse(std::get<std::string>(**m));
      s.server.send_json(Json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", parse(kInputRequired)}});
    }
  });
  auto result =
      s.client->request_multi_round("prompts/get", Json{{"name", "p"}}, {}, base::deadline_after(kPatience), 300s, 3);
  s.client->close();
  script.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ServiceError::Kind::RoundsExhausted);
  EXPECT_EQ(result.error().display(), "input_required did not complete within 3 MRTR rounds");
  EXPECT_EQ(requests, 3);
}

TEST(ClientService, MultiRoundStopsOnCancelAndDeadline) {
  ModernScript s;
  base::CancellationToken cancelled;
  cancelled.cancel();
  auto by_token = s.client->request_multi_round("resources/read", Json{{"uri", "u"}}, cancelled, {}, 300s);
  EXPECT_EQ(by_token.error().display(), "task cancelled for reason <unknown>");
  auto by_deadline =
      s.client->request_multi_round("resources/read", Json{{"uri", "u"}}, {}, base::deadline_after(10ms), 500ms);
  EXPECT_EQ(by_deadline.error().display(), "request timeout after PT0.5S");
  s.client->close();
  auto closed = s.client->request_multi_round("resources/read", Json{{"uri", "u"}}, {}, {}, 300s);
  EXPECT_EQ(closed.error().display(), "Transport closed");
  EXPECT_TRUE(s.client->is_closed());
}

}  // namespace
}  // namespace nuvex::mcp
