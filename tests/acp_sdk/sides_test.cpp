#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "acp_sdk/agent_side.hpp"
#include "acp_sdk/client_side.hpp"
#include "acp_sdk/types/methods.hpp"
#include "base/log.hpp"
#include "fakes/acp_client.hpp"
#include "fakes/memory_transport.hpp"
#include "jsonrpc/byte_stream.hpp"

namespace nuvex::acp_sdk {
namespace {

using namespace std::chrono_literals;
using jsonrpc::CallError;
using jsonrpc::ErrorObject;
using jsonrpc::IncomingMessage;

// Generous: only a fault makes a test wait this long.
constexpr auto kPatience = 30s;

Json parse(std::string_view text) { return base::parse_json(text).value(); }

// The records of every thread (the connection logs on its reader thread).
// Installed once for the whole binary: the log kit keeps every sink it was
// given, and this one stays reachable that way.
class LogRecorder {
 public:
  static LogRecorder& installed() {
    static LogRecorder* recorder = [] {
      auto* r = new LogRecorder;
      base::log::set_sink(std::make_unique<Sink>(r));
      return r;
    }();
    return *recorder;
  }
  void clear() {
    std::lock_guard lk(mu_);
    records_.clear();
  }
  std::vector<base::log::Record> with_message(std::string_view message) const {
    std::lock_guard lk(mu_);
    std::vector<base::log::Record> out;
    for (const auto& r : records_)
      if (r.message == message) out.push_back(r);
    return out;
  }

 private:
  struct Sink final : base::log::Sink {
    explicit Sink(LogRecorder* r) : recorder(r) {}
    bool enabled(base::log::Level, std::string_view) const override { return true; }
    void write(const base::log::Record& r) override {
      std::lock_guard lk(recorder->mu_);
      recorder->records_.push_back(r);
    }
    LogRecorder* recorder;
  };
  mutable std::mutex mu_;
  std::vector<base::log::Record> records_;
};

// A small agent: cheap methods in place, the others as connection tasks.
class TestAgent final : public MessageHandler {
 public:
  std::latch release_slow{1};
  std::atomic<int> cancels{0};
  std::atomic<bool> hang_cancelled{false};
  std::mutex mu;
  std::optional<ClientConnection> kept;  // the connection of the last message

  base::Expected<void, ErrorObject> handle_dispatch_from(IncomingMessage& m, const ClientConnection& conn) override {
    {
      std::lock_guard lk(mu);
      kept = conn;
    }
    const std::string& method = m.method;
    if (!m.is_request()) {
      if (method == agent_method::kSessionCancel) {
        auto n = read_params<CancelNotification>(m.params);
        if (!n) return std::unexpected(n.error());
        ++cancels;
      }
      return {};
    }
    if (method == agent_method::kInitialize) {
      auto request = read_params<InitializeRequest>(m.params);
      if (!request) return std::unexpected(request.error());
      InitializeResponse r;
      r.protocol_version = request->protocol_version;
      r.agent_info = Implementation{"test agent", std::nullopt, "0.1", std::nullopt};
      r.meta = Json{{"client", request->client_info ? request->client_info->name : "?"}};
      TypedResponder<InitializeResponse>(m.responder).respond(r);
      return {};
    }
    if (method == agent_method::kAuthenticate) {
      TypedResponder<AuthenticateResponse>(m.responder).respond(AuthenticateResponse{});
      return {};
    }
    if (method == agent_method::kSessionNew) {
      auto request = read_params<NewSessionRequest>(m.params);
      if (!request) return std::unexpected(request.error());
      // The reply first, then the session's notifications.
      return spawn(conn, [conn, cwd = request->cwd,
                          r = TypedResponder<NewSessionResponse>(m.responder)](const base::CancellationToken&) {
        r.respond(NewSessionResponse{"s1", std::nullopt, std::nullopt, std::nullopt});
        AgentMessageChunk text;
        text.content = TextContent{std::nullopt, "in " + cwd, std::nullopt};
        const SessionNotification chunk{"s1", text, std::nullopt};
        EXPECT_TRUE(conn.session_update(chunk).has_value());
        EXPECT_TRUE(conn.notify("_nuvex/unstable/session/update", Json{{"sessionId", "s1"}}).has_value());
        EXPECT_TRUE(conn.complete_elicitation({"e1", std::nullopt}).has_value());
      });
    }
    if (method == "fail") return std::unexpected(internal_error("boom"));
    if (method == "ask permission") {
      return spawn(conn, [conn, r = m.responder](const base::CancellationToken& token) {
        RequestPermissionRequest ask;
        ask.session_id = "s1";
        ask.tool_call.tool_call_id = "call-1";
        ask.options = {{"yes", "Allow", PermissionOptionKind::AllowOnce, std::nullopt}};
        auto answer = conn.request_permission(ask, token, base::deadline_after(kPatience));
        if (!answer) {
          r.respond(std::unexpected(answer.error().kind == CallError::Kind::Remote
                                        ? answer.error().remote
                                        : internal_error(answer.error().detail)));
          return;
        }
        const auto* chosen = std::get_if<SelectedPermissionOutcome>(&answer->outcome);
        r.respond(Json(chosen ? chosen->option_id : "cancelled"));
      });
    }
    if (method == "slow" || method == "fast") {
      return spawn(conn, [this, slow = method == "slow", r = m.responder](const base::CancellationToken&) {
        if (slow) release_slow.wait();
        r.respond(Json(slow ? "slow done" : "fast done"));
      });
    }
    if (method == "hang") {
      return spawn(conn, [this, r = m.responder](const base::CancellationToken& token) {
        hang_cancelled = token.wait_for(kPatience);
      });
    }
    return std::unexpected(method_not_found());
  }

 private:
  static std::expected<void, ErrorObject> spawn(const ClientConnection& conn, jsonrpc::ConnectionTask task) {
    if (!conn.spawn_task(std::move(task))) return std::unexpected(internal_error());
    return {};
  }
};

TEST(AcpSides, TypedCallsRoundTripAndNotificationsArriveInOrder) {
  auto agent = std::make_shared<TestAgent>();
  fakes::FakeAcpClient client(agent);

  InitializeRequest init;
  init.protocol_version = ProtocolVersion{7};
  init.client_info = Implementation{"fake", std::nullopt, "1", std::nullopt};
  auto initialized = client->initialize(init, {}, base::deadline_after(kPatience));
  ASSERT_TRUE(initialized.has_value()) << initialized.error().detail;
  EXPECT_EQ(initialized->protocol_version, ProtocolVersion{7});
  EXPECT_EQ(initialized->agent_info->name, "test agent");
  EXPECT_EQ(initialized->meta, (Json{{"client", "fake"}}));

  EXPECT_TRUE(client->authenticate({"anything", std::nullopt}).has_value());

  NewSessionRequest create;
  create.cwd = "/work";
  auto created = client->new_session(create, {}, base::deadline_after(kPatience));
  ASSERT_TRUE(created.has_value()) << created.error().detail;
  EXPECT_EQ(created->session_id, "s1");

  ASSERT_TRUE(client.script().wait_for_notifications(3));
  auto notes = client.script().notifications();
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].method, "session/update");
  EXPECT_EQ(notes[0].params, parse(R"({"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk",)"
                                   R"("content":{"type":"text","text":"in /work"}}})"));
  EXPECT_EQ(notes[1].method, "_nuvex/unstable/session/update");
  EXPECT_EQ(notes[2].method, "elicitation/complete");
  EXPECT_EQ(notes[2].params, parse(R"({"elicitationId":"e1"})"));
  ASSERT_EQ(client.script().session_updates().size(), 1u);

  EXPECT_TRUE(client->cancel({"s1", std::nullopt}).has_value());
  EXPECT_TRUE(client.finish().has_value());
  EXPECT_EQ(agent->cancels, 1);
}

// The agent's answers to requests it cannot serve, seen on the wire.
TEST(AcpSides, ParamsThatDoNotReadAndHandlerErrorsAreAnsweredExactly) {
  auto agent = std::make_shared<TestAgent>();
  fakes::FakeAcpClient client(agent);
  const auto invalid = [](std::string_view error, Json json) {
    return ErrorObject{-32602, "Invalid params", Json{{"error", error}, {"json", json}, {"phase", "deserialization"}}};
  };
  struct Case {
    std::string method;
    Json params;
    ErrorObject expected;
  };
  const std::vector<Case> cases = {
      {"session/new", "x", invalid("invalid type: string \"x\", expected struct NewSessionRequest", "x")},
      {"session/new", Json(), invalid("invalid type: null, expected struct NewSessionRequest", Json())},
      {"session/new", parse(R"({"mcpServers":[],"cwd":7})"),
       invalid("invalid type: integer `7`, expected a string", parse(R"({"mcpServers":[],"cwd":7})"))},
      {"initialize", Json::object(), invalid("missing field `protocolVersion`", Json::object())},
      {"fail", Json(), ErrorObject{-32603, "Internal error", Json("boom")}},
      {"session/prompt", Json::object(), ErrorObject{-32601, "Method not found", std::nullopt}},
  };
  for (const auto& c : cases) {
    auto answer = client->request(c.method, c.params, {}, base::deadline_after(kPatience));
    ASSERT_FALSE(answer.has_value()) << c.method << " " << base::to_compact(c.params);
    ASSERT_EQ(answer.error().kind, CallError::Kind::Remote) << answer.error().detail;
    EXPECT_EQ(answer.error().remote, c.expected) << base::to_compact(jsonrpc::to_json(answer.error().remote));
  }
}

TEST(AcpSides, ANotificationThatFailsIsLoggedAndNeverAnswered) {
  auto& logs = LogRecorder::installed();
  logs.clear();
  auto agent = std::make_shared<TestAgent>();
  auto [agent_end, raw_end] = fakes::connected_transports();
  std::thread server([&, t = std::move(agent_end)]() mutable { (void)serve_agent_side("raw", std::move(t), agent); });
  fakes::RawEnd raw{std::move(raw_end)};

  raw.send(R"({"jsonrpc":"2.0","method":"session/cancel","params":7})");
  raw.send(R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s1"}})");
  raw.send(R"({"jsonrpc":"2.0","method":"initialize","params":{"protocolVersion":1}})");  // no id: not a request
  raw.send(R"({"jsonrpc":"2.0","id":9,"method":"authenticate","params":{"methodId":"x"}})");
  // Nothing went back for the notifications: the first answer is the request's.
  EXPECT_EQ(raw.next(), parse(R"({"jsonrpc":"2.0","id":9,"result":{}})"));
  raw.t->close();
  server.join();

  EXPECT_EQ(agent->cancels, 1);
  auto warned = logs.with_message("Ignoring message-processing error because there is no request to answer");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, base::log::Level::Warn);
  EXPECT_EQ(warned[0].fields.at(0), (std::pair<std::string, std::string>{"method", "session/cancel"}));
}

// The request to the client waits on a connection task while the reader
// goes on serving other messages; the client's answer (or its failure)
// reaches the waiting task.
TEST(AcpSides, ARequestToTheClientIsAnsweredWhileTheReaderKeepsGoing) {
  auto agent = std::make_shared<TestAgent>();
  fakes::FakeAcpClient client(agent);
  std::latch user_decided(1);
  client.script().answer_with("session/request_permission", [&](const Json&) -> fakes::ScriptedAcpClient::Outcome {
    user_decided.wait();
    return parse(R"({"outcome":{"outcome":"selected","optionId":"yes"}})");
  });
  client.script().answer("session/request_permission", parse(R"({"outcome":{"outcome":"maybe"}})"));
  client.script().answer("session/request_permission", std::unexpected(ErrorObject{-1, "refused", std::nullopt}));

  auto asked = client->start_request("ask permission", Json()).value();
  ASSERT_TRUE(client.script().wait_for_requests(1));
  // The agent's reader is free while its task waits for the user.
  EXPECT_TRUE(client->authenticate({"m", std::nullopt}, {}, base::deadline_after(kPatience)).has_value());
  user_decided.count_down();
  EXPECT_EQ(asked.wait({}, base::deadline_after(kPatience)).value().value(), "yes");

  const auto req = client.script().requests().at(0);
  EXPECT_EQ(req.method, "session/request_permission");
  EXPECT_EQ(req.params["toolCall"], parse(R"({"toolCallId":"call-1"})"));

  // An answer that does not read as the response record, and an error answer.
  auto unreadable = client->request("ask permission", Json(), {}, base::deadline_after(kPatience));
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().remote.code, -32603);
  EXPECT_EQ(unreadable.error().remote.data->at("phase"), "deserialization");
  EXPECT_EQ(unreadable.error().remote.data->at("json"), parse(R"({"outcome":{"outcome":"maybe"}})"));
  auto refused = client->request("ask permission", Json(), {}, base::deadline_after(kPatience));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().remote, (ErrorObject{-1, "refused", std::nullopt}));
  // Nothing scripted is left: the client does not know the method.
  auto unknown = client->request("ask permission", Json(), {}, base::deadline_after(kPatience));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().remote.code, -32601);
}

TEST(AcpSides, ASlowRequestIsAnsweredAfterALaterFastOne) {
  auto agent = std::make_shared<TestAgent>();
  fakes::FakeAcpClient client(agent);
  auto slow = client->start_request("slow", Json()).value();
  EXPECT_EQ(client->request("fast", Json(), {}, base::deadline_after(kPatience)).value(), "fast done");
  EXPECT_EQ(slow.wait({}, base::deadline_after(1ms)).error(), base::WaitError::TimedOut);
  agent->release_slow.count_down();
  EXPECT_EQ(slow.wait({}, base::deadline_after(kPatience)).value().value(), "slow done");
}

TEST(AcpSides, EndOfInputEndsServingWithSuccessAfterCancellingTheTasks) {
  auto agent = std::make_shared<TestAgent>();
  fakes::FakeAcpClient client(agent);
  auto hanging = client->start_request("hang", Json()).value();
  // The task runs once the next message shows the reader got past it.
  EXPECT_TRUE(client->authenticate({"m", std::nullopt}, {}, base::deadline_after(kPatience)).has_value());
  EXPECT_TRUE(client.finish().has_value());
  EXPECT_TRUE(agent->hang_cancelled);

  // A handle kept past the end refuses everything.
  std::lock_guard lk(agent->mu);
  ASSERT_TRUE(agent->kept.has_value());
  EXPECT_TRUE(agent->kept->is_closed());
  EXPECT_EQ(agent->kept->notify("x", Json()).error().kind, CallError::Kind::Closed);
  EXPECT_EQ(agent->kept->request("x", Json()).error().kind, CallError::Kind::Closed);
  EXPECT_FALSE(agent->kept->spawn_task([](const base::CancellationToken&) { ADD_FAILURE() << "ran after the end"; }));
}

TEST(AcpSides, ABrokenInputIsTheErrorServingReturns) {
  auto agent = std::make_shared<TestAgent>();
  auto in = jsonrpc::memory_pipe(1024);
  auto out = jsonrpc::memory_pipe(1024);
  auto transport = jsonrpc::line_transport(std::move(in.reader), std::move(out.writer), /*max_message=*/64);
  std::thread feeder([w = std::move(in.writer)]() mutable {
    const std::string line = std::string(200, ' ') + "{}\n";
    (void)w->write_all(line);
  });
  auto served = serve_agent_side("small", std::move(transport), agent);
  feeder.join();
  ASSERT_FALSE(served.has_value());
  EXPECT_NE(served.error().full_message().find("ACP connection 'small' failed"), std::string::npos);
}

// The client's own side: a plain `Client` answers what it implements and
// refuses the rest; params that do not read get the same -32602 as on the
// agent's side.
TEST(AcpSides, TheClientAnswersWhatItImplementsAndRefusesTheRest) {
  struct Reader final : Client {
    base::Expected<ReadTextFileResponse, ErrorObject> read_text_file(const ReadTextFileRequest& r) override {
      return ReadTextFileResponse{"text of " + r.path, std::nullopt};
    }
  };
  std::promise<ClientConnection> connection;
  struct Catcher final : MessageHandler {
    std::promise<ClientConnection>* out;
    base::Expected<void, ErrorObject> handle_dispatch_from(IncomingMessage& m, const ClientConnection& c) override {
      if (m.method == "go") out->set_value(c);
      m.responder.respond(Json());
      return {};
    }
  };
  auto catcher = std::make_shared<Catcher>();
  catcher->out = &connection;
  auto [agent_end, client_end] = fakes::connected_transports();
  std::thread server([&, t = std::move(agent_end)]() mutable { (void)serve_agent_side("c", std::move(t), catcher); });
  {
    ClientSideConnection client(std::move(client_end), std::make_shared<Reader>());
    ASSERT_TRUE(client.request("go", Json(), {}, base::deadline_after(kPatience)).has_value());
    const ClientConnection conn = connection.get_future().get();
    // Blocking requests are fine here: this is not the agent's reader thread.
    auto read = conn.read_text_file({"s1", "/a.txt", std::nullopt, std::nullopt, std::nullopt}, {},
                                    base::deadline_after(kPatience));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->content, "text of /a.txt");
    auto write = conn.write_text_file({"s1", "/a.txt", "new", std::nullopt}, {}, base::deadline_after(kPatience));
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error().remote, (ErrorObject{-32601, "Method not found", std::nullopt}));
    auto bad = conn.request("fs/read_text_file", parse(R"({"sessionId":"s1"})"), {}, base::deadline_after(kPatience));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().remote, (ErrorObject{-32602, "Invalid params",
                                               parse(R"({"error":"missing field `path`","json":{"sessionId":"s1"},)"
                                                     R"("phase":"deserialization"})")}));
  }
  server.join();
}

// An agent that stops reading its input: a prompt sent without a deadline
// and a notification (the cancel of a turn) each give up after the
// connection's write bound instead of holding their caller.
TEST(AcpSides, WritesToAnAgentThatStopsReadingGiveUpAfterTheirBound) {
  const std::string big(256 * 1024, 'x');
  struct Case {
    std::string name;
    std::function<bool(ClientSideConnection&)> write;  // true: it gave up as it should
  };
  const Case cases[] = {
      {"prompt",
       [&](ClientSideConnection& c) {
         auto answer = c.request(agent_method::kSessionPrompt, Json{{"sessionId", "s1"}, {"prompt", big}});
         return !answer && answer.error().detail == "timed out";
       }},
      {"notification",
       [&](ClientSideConnection& c) {
         auto sent = c.notify(agent_method::kSessionCancel, Json{{"sessionId", "s1"}, {"_meta", {{"big", big}}}});
         return !sent && sent.error().kind == CallError::Kind::Cancelled;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client_end, agent_end] = fakes::connected_transports(4096);
    fakes::RawEnd agent{std::move(agent_end)};  // reads nothing
    ClientSideConnection client(std::move(client_end), std::make_shared<Client>(), 200ms);
    auto gave_up = std::async(std::launch::async, [&] { return c.write(client); });
    const bool in_time = gave_up.wait_for(kPatience) == std::future_status::ready;
    client.close();  // frees a write still waiting
    ASSERT_TRUE(in_time);
    EXPECT_TRUE(gave_up.get());
  }
}

}  // namespace
}  // namespace nuvex::acp_sdk
