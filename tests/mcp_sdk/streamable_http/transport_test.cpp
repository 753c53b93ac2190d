#include "mcp_sdk/streamable_http/transport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "fakes/fake_mcp_http_server.hpp"
#include "fakes/fake_mcp_script.hpp"
#include "fakes/mcp_http_fake.hpp"
#include "fakes/temp_dir.hpp"
#include "mcp_sdk/streamable_http/error.hpp"

namespace nuvex::mcp::streamable_http {
namespace {

using base::Json;
using fakes::RecordingServer;
using fakes::SeenRequest;
namespace fake = fakes::mcp_http;

std::unique_ptr<jsonrpc::Transport> open(const RecordingServer& server, TransportOptions options = {}) {
  options.uri = server.url("/mcp");
  options.http = plain_client({});
  options.reopen_delay = std::chrono::milliseconds(20);
  return transport(std::move(options));
}

Json request(int id, std::string method, Json params = Json::object()) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}, {"params", std::move(params)}};
}

Json notification(std::string method) { return {{"jsonrpc", "2.0"}, {"method", std::move(method)}}; }

// The next item the transport hands over, as a message or a failure.
jsonrpc::Received next(jsonrpc::Transport& t) {
  auto got = t.receive();
  EXPECT_TRUE(got && *got) << "expected a message or a request failure";
  if (!got || !*got) return std::string();
  return std::move(**got);
}

Json next_message(jsonrpc::Transport& t) {
  auto item = next(t);
  const auto* text = std::get_if<std::string>(&item);
  EXPECT_NE(text, nullptr) << "a request failure instead of a message";
  return text ? Json::parse(*text) : Json();
}

std::vector<SeenRequest> of_method(const std::vector<SeenRequest>& seen, const std::string& method) {
  std::vector<SeenRequest> out;
  for (const auto& s : seen)
    if (s.method == method) out.push_back(s);
  return out;
}

// Waits until the server saw `count` requests of `method`.
std::vector<SeenRequest> wait_for(RecordingServer& server, const std::string& method, std::size_t count) {
  for (int i = 0; i < 500; ++i) {
    auto seen = of_method(server.seen(), method);
    if (seen.size() >= count) return seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return of_method(server.seen(), method);
}

TEST(StreamableHttpTransport, AnswersArriveAsJsonOrAsEventStreamsWithServerMessagesOnTheWay) {
  for (const bool sse : {false, true}) {
    SCOPED_TRACE(sse ? "event stream" : "json");
    RecordingServer server([&](const httplib::Request& req, httplib::Response& res, const auto&) {
      const Json message = Json::parse(req.body, nullptr, false);
      if (sse && message.value("method", "") == "tools/call") {
        // A log notification before the answer, after a priming event
        // without data.
        Json log = {{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", {{"data", "working"}}}};
        res.set_content(fake::priming_event() + fake::event(log, "1") + fake::event(fake::classic_answer(message), "2"),
                        "text/event-stream");
        return;
      }
      fake::serve_classic(req, res, sse);
    });
    auto t = open(server);
    ASSERT_TRUE(
        t->send(base::to_compact(request(0, "tools/call", {{"name", "echo"}, {"arguments", {{"text", "hi"}}}}))));
    if (sse) {
      EXPECT_EQ(next_message(*t)["method"], "notifications/message");
    }
    const Json answer = next_message(*t);
    EXPECT_EQ(answer["id"], 0);
    EXPECT_EQ(answer["result"]["content"][0]["text"], "Echo: hi");

    ASSERT_TRUE(t->send(base::to_compact(notification("notifications/progress"))));
    const auto posts = of_method(server.seen(), "POST");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].header("Accept"), "application/json, text/event-stream");
    EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
  }
}

TEST(StreamableHttpTransport, CallsInFlightAreAnsweredEachOnItsOwnReply) {
  // The first reply is held open until the second call was answered: one
  // reader for all replies would wait forever.
  base::CancellationToken second_answered;
  RecordingServer server([&](const httplib::Request& req, httplib::Response& res, const auto& stopping) {
    const Json message = Json::parse(req.body, nullptr, false);
    if (message["id"] == 0) fakes::wait_either(second_answered, stopping);
    fake::serve_classic(req, res, true);
  });
  auto t = open(server);
  // `send` returns with the reply's head, which the held reply has not sent.
  std::thread first([&] { EXPECT_TRUE(t->send(base::to_compact(request(0, "ping")))); });
  ASSERT_TRUE(t->send(base::to_compact(request(1, "ping"))));
  EXPECT_EQ(next_message(*t)["id"], 1);
  second_answered.cancel();
  EXPECT_EQ(next_message(*t)["id"], 0);
  first.join();
}

TEST(StreamableHttpTransport, RefusalsAreTypedErrorsOfTheSend) {
  struct Case {
    const char* name;
    int status;
    std::string challenge;
    std::string body;
    StreamableHttpError::Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"401", 401, R"(Bearer resource_metadata="http://x/.well-known/oauth-protected-resource")", "",
       StreamableHttpError::Kind::AuthorizationRequired,
       R"(Auth required: Bearer resource_metadata="http://x/.well-known/oauth-protected-resource")"},
      {"403 for scope", 403, R"(Bearer error="insufficient_scope", scope="files:write")", "",
       StreamableHttpError::Kind::InsufficientScope,
       R"(insufficient scope: Bearer error="insufficient_scope", scope="files:write")"},
      {"403 otherwise", 403, R"(Bearer error="invalid_token")", "go away",
       StreamableHttpError::Kind::UnexpectedResponse, "unexpected server response: HTTP 403: go away"},
      {"500", 500, "", "boom", StreamableHttpError::Kind::UnexpectedResponse,
       "unexpected server response: HTTP 500: boom"},
      {"redirect, not followed", 307, "", "", StreamableHttpError::Kind::UnexpectedResponse,
       "unexpected server response: HTTP 307"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingServer server([&](const httplib::Request&, httplib::Response& res, const auto&) {
      res.status = c.status;
      if (!c.challenge.empty()) res.set_header("WWW-Authenticate", c.challenge);
      if (c.status == 307) res.set_header("Location", "/elsewhere");
      if (!c.body.empty()) res.set_content(c.body, "text/plain");
    });
    auto t = open(server);
    auto sent = t->send(base::to_compact(request(0, "tools/list")));
    ASSERT_FALSE(sent);
    const auto* e = sent.error().find<StreamableHttpError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, c.kind);
    EXPECT_EQ(sent.error().message(), c.text);
    EXPECT_EQ(server.seen().size(), 1u) << "nothing is retried or followed";
  }
}

TEST(StreamableHttpTransport, AnUnreachableServerIsAnIoError) {
  std::string url;
  {
    RecordingServer gone([](const auto&, auto&, const auto&) {});
    url = gone.url("/mcp");
  }
  auto t = transport({.uri = url, .http = plain_client({})});
  auto sent = t->send(base::to_compact(request(0, "ping")));
  ASSERT_FALSE(sent);
  const auto* e = sent.error().find<StreamableHttpError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, StreamableHttpError::Kind::Io);
  EXPECT_GT(sent.error().chain().size(), 1u) << "the HTTP failure is kept below";
}

TEST(StreamableHttpTransport, AReplyEndingBeforeItsAnswerFailsThatRequestAlone) {
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    std::string text;
  };
  const Json log = {{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", Json::object()}};
  const std::vector<Case> cases = {
      {"empty event stream", "text/event-stream", fake::priming_event(), "empty sse stream"},
      {"event stream without the answer", "text/event-stream", fake::event(log),
       "io error: event stream ended before the answer"},
      {"json without the answer", "application/json", base::to_compact(log), "io error: reply ended before the answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingServer server([&](const httplib::Request& req, httplib::Response& res, const auto&) {
      const Json message = Json::parse(req.body, nullptr, false);
      if (message["id"] == 7) res.set_content(c.body, c.content_type);
      else fake::serve_classic(req, res, false);
    });
    auto t = open(server);
    ASSERT_TRUE(t->send(base::to_compact(request(7, "tools/list"))));
    auto item = next(*t);
    if (c.content_type == "application/json" || c.body != fake::priming_event()) {
      // The message met on the way still reaches the peer.
      ASSERT_TRUE(std::holds_alternative<std::string>(item));
      item = next(*t);
    }
    const auto* failure = std::get_if<jsonrpc::RequestFailure>(&item);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->id, 7);
    EXPECT_EQ(failure->error.full_message(), c.text);
    // The connection goes on.
    ASSERT_TRUE(t->send(base::to_compact(request(8, "ping"))));
    EXPECT_EQ(next_message(*t)["id"], 8);
  }
}

TEST(StreamableHttpTransport, DiscoverRefusedByAClassicServerBecomesAnErrorAnswer) {
  for (const int status : {400, 404, 405}) {
    SCOPED_TRACE(status);
    RecordingServer server([&](const httplib::Request&, httplib::Response& res, const auto&) {
      res.status = status;
      res.set_content("no such method", "text/plain");
    });
    auto t = open(server);
    ASSERT_TRUE(t->send(base::to_compact(request(0, "server/discover"))));
    const Json answer = next_message(*t);
    EXPECT_EQ(answer["id"], 0);
    EXPECT_EQ(answer["error"]["code"], -32601);
    EXPECT_EQ(answer["error"]["message"], fmt::format("unexpected server response: HTTP {}: no such method", status));
    // Any other request refused so stays a failure of its send.
    EXPECT_FALSE(t->send(base::to_compact(request(1, "tools/list"))));
  }
}

// An error reply that declares its body and never sends it: its send ends
// when its token fires, as if the head had not come, and the connection
// goes on.
TEST(StreamableHttpTransport, AnErrorReplyWhoseBodyNeverComesEndsItsSendWithTheToken) {
  struct Case {
    const char* name;
    Json message;
    int status;
  };
  const std::vector<Case> cases = {
      {"a request", request(7, "tools/call", {{"name", "echo"}}), 500},
      {"a notification", notification("notifications/cancelled"), 500},
      {"an answer to the server", {{"jsonrpc", "2.0"}, {"id", 3}, {"result", Json::object()}}, 500},
      {"discover refused", request(7, "server/discover"), 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the ping that follows is answered.
    RecordingServer server([&](const httplib::Request& req, httplib::Response& res, const auto& stopping) {
      if (Json::parse(req.body, nullptr, false).value("method", "") == "ping")
        return fake::serve_classic(req, res, false);
      res.status = c.status;
      res.set_content_provider(1000, "application/json", [stopping](std::size_t, std::size_t, httplib::DataSink&) {
        stopping.wait();
        return false;
      });
    });
    auto t = open(server);
    const auto bound =
        base::CancellationToken().child_with_deadline(base::deadline_after(std::chrono::milliseconds(300)));
    auto sent = t->send(base::to_compact(c.message), bound);
    ASSERT_FALSE(sent);
    EXPECT_NE(sent.error().find<jsonrpc::WriteCancelled>(), nullptr) << sent.error().full_message();
    ASSERT_TRUE(t->send(base::to_compact(request(8, "ping"))));
    EXPECT_EQ(next_message(*t)["id"], 8);
  }
}

// A server that streams notifications as fast as they are taken, on the
// reply to a request or on its own stream: what the transport holds for a
// peer that does not read stays small, as the server cannot write on; and
// a reply to a request the peer gave up is let go.
TEST(StreamableHttpTransport, AServersFloodWaitsForThePeerAndTheReplyOfAGivenUpRequestIsLetGo) {
  for (const bool own_stream : {false, true}) {
    SCOPED_TRACE(own_stream ? "the server's own stream" : "the reply to a request");
    std::atomic<std::size_t> written{0};
    std::atomic<bool> flood_ended{false};
    const std::string note =
        fake::event({{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", {{"data", std::string(16384, 'x')}}}});
    RecordingServer server([&](const httplib::Request& req, httplib::Response& res, const auto& stopping) {
      const Json message = Json::parse(req.body, nullptr, false);
      const bool flood =
          own_stream ? req.method == "GET" : message.is_object() && message.value("method", "") == "tools/list";
      if (!flood) return fake::serve_classic(req, res, true, "s-1");
      res.set_chunked_content_provider("text/event-stream", [&, stopping](std::size_t, httplib::DataSink& sink) {
        while (!stopping.is_cancelled() && sink.write(note.data(), note.size())) written += note.size();
        flood_ended = true;
        return false;
      });
    });
    auto t = open(server);
    ASSERT_TRUE(t->send(base::to_compact(request(0, "initialize", {{"protocolVersion", "2025-06-18"}}))));
    EXPECT_EQ(next_message(*t)["id"], 0);
    ASSERT_TRUE(t->send(base::to_compact(notification("notifications/initialized"))));
    if (!own_stream) {
      ASSERT_TRUE(t->send(base::to_compact(request(7, "tools/list"))));
    }

    // Nothing is received for a while.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_GT(written.load(), 0u);
    EXPECT_LT(written.load(), std::size_t{48} << 20) << "the transport took in the flood for a peer that reads nothing";

    // What is held still arrives, in order, and the flood goes on behind it.
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(next_message(*t)["method"], "notifications/message");
    if (own_stream) continue;
    Json cancelled = notification("notifications/cancelled");
    cancelled["params"] = {{"requestId", 7}, {"reason", "timed out"}};
    ASSERT_TRUE(t->send(base::to_compact(cancelled)));
    for (int i = 0; i < 500 && !flood_ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(flood_ended.load()) << "the reply of a given-up request is still read";
    // The connection goes on behind what was held.
    ASSERT_TRUE(t->send(base::to_compact(request(8, "ping"))));
    Json answer;
    for (int i = 0; i < 1000 && !answer.contains("id"); ++i) answer = next_message(*t);
    EXPECT_EQ(answer["id"], 8);
  }
}

TEST(StreamableHttpTransport, AClassicSessionKeepsItsIdOpensTheServerStreamAndEndsWithDelete) {
  RecordingServer server([&](const httplib::Request& req, httplib::Response& res, const auto&) {
    fake::serve_classic(req, res, true, "abc-123");
  });
  auto t = open(server, {.custom_headers = {{"X-Team", "blue"}}});
  ASSERT_TRUE(t->send(base::to_compact(request(0, "initialize", {{"protocolVersion", "2025-06-18"}}))));
  EXPECT_EQ(next_message(*t)["result"]["protocolVersion"], "2025-06-18");
  ASSERT_TRUE(t->send(base::to_compact(notification("notifications/initialized"))));
  ASSERT_TRUE(t->send(base::to_compact(request(1, "tools/list"))));
  EXPECT_EQ(next_message(*t)["id"], 1);

  const auto gets = wait_for(server, "GET", 1);
  ASSERT_EQ(gets.size(), 1u) << "405 is taken as no stream, not retried";
  EXPECT_EQ(gets[0].header("Accept"), "text/event-stream");
  EXPECT_EQ(gets[0].header("Mcp-Session-Id"), "abc-123");
  const auto posts = of_method(server.seen(), "POST");
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0].header("Mcp-Session-Id"), "<absent>");
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(posts[i].header("Mcp-Session-Id"), "abc-123");
    EXPECT_EQ(posts[i].header("MCP-Protocol-Version"), "2025-06-18");
    EXPECT_EQ(posts[i].header("X-Team"), "blue");
  }

  t->close();
  EXPECT_FALSE(t->receive().value().has_value());
  const auto deletes = wait_for(server, "DELETE", 1);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].header("Mcp-Session-Id"), "abc-123");
  EXPECT_EQ(deletes[0].header("X-Team"), "blue");
}

TEST(StreamableHttpTransport, AModernConnectionHasNoSessionStreamOrDelete) {
  RecordingServer server([&](const httplib::Request& req, httplib::Response& res, const auto&) {
    res.set_header("mcp-session-id", "ignored");
    fake::serve_classic(req, res, false);
  });
  auto t = open(server);
  ASSERT_TRUE(t->send(base::to_compact(request(0, "server/discover"))));
  (void)next_message(*t);
  ASSERT_TRUE(t->send(base::to_compact(notification("notifications/initialized"))));
  ASSERT_TRUE(t->send(base::to_compact(request(1, "tools/list"))));
  (void)next_message(*t);
  t.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (const auto& s : server.seen()) {
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.header("Mcp-Session-Id"), "<absent>");
    EXPECT_EQ(s.header("MCP-Protocol-Version"), "<absent>");
  }
}

TEST(StreamableHttpTransport, ABrokenServerStreamIsReopenedAfterItsLastEventThreeTimes) {
  RecordingServer server([&](const httplib::Request& req, httplib::Response& res, const auto&) {
    if (req.method != "GET") return fake::serve_classic(req, res, false);
    if (of_method(server.seen(), "GET").size() == 1) {
      Json note = {{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}};
      res.set_content(fake::priming_event("6") + fake::event(note, "7"), "text/event-stream");
      return;
    }
    res.status = 503;
  });
  auto t = open(server);
  ASSERT_TRUE(t->send(base::to_compact(request(0, "initialize"))));
  (void)next_message(*t);
  ASSERT_TRUE(t->send(base::to_compact(notification("notifications/initialized"))));
  EXPECT_EQ(next_message(*t)["method"], "notifications/tools/list_changed");

  // The first reopen gets 503: a server that refuses its stream is not
  // asked again.
  const auto gets = wait_for(server, "GET", 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_EQ(of_method(server.seen(), "GET").size(), 2u);
  EXPECT_EQ(gets[0].header("Last-Event-ID"), "<absent>");
  EXPECT_EQ(gets[1].header("Last-Event-ID"), "7");
}

TEST(StreamableHttpTransport, AStreamThatKeepsEndingIsReopenedThreeTimesThenLeft) {
  RecordingServer server([&](const httplib::Request& req, httplib::Response& res, const auto&) {
    if (req.method != "GET") return fake::serve_classic(req, res, false);
    res.set_content(fake::priming_event("1"), "text/event-stream");  // ends at once, nothing in it
  });
  auto t = open(server);
  ASSERT_TRUE(t->send(base::to_compact(request(0, "initialize"))));
  (void)next_message(*t);
  ASSERT_TRUE(t->send(base::to_compact(notification("notifications/initialized"))));
  wait_for(server, "GET", 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto gets = of_method(server.seen(), "GET");
  EXPECT_EQ(gets.size(), 4u) << "the first opening and three tries";
  EXPECT_EQ(gets.back().header("Last-Event-ID"), "1");
}

// The scripted fake over a Unix-domain socket: the session's server stream
// carries what a JSON reply cannot, and a server request met in an event
// stream is answered by a POST of its own.
TEST(StreamableHttpTransport, DrivesTheScriptedFakeOverAUnixSocket) {
  fakes::TempDir dir;
  fakes::FakeMcpScript script(Json::parse(R"({
      "http": {"reply": {"tools/call": "sse", "*": "json"}, "get": "stream", "session": "s-9"},
      "calls": {"ask": {"requests": [{"method": "roots/list"}]}},
      "answers": {"resources/read": {"list_changed": true}}})"));
  fakes::FakeMcpHttpServer server(script, dir / "mcp.sock");
  auto t = transport({.uri = server.url(),
                      .http = plain_client({.unix_socket = (dir / "mcp.sock").string()}),
                      .reopen_delay = std::chrono::milliseconds(20)});
  ASSERT_TRUE(t->send(base::to_compact(request(0, "initialize", {{"protocolVersion", "2025-11-25"}}))));
  EXPECT_EQ(next_message(*t)["result"]["protocolVersion"], "2025-11-25");
  ASSERT_TRUE(t->send(base::to_compact(notification("notifications/initialized"))));
  const auto requests_of = [&](const std::string& method) {
    std::vector<Json> out;
    for (auto& r : fakes::FakeMcpHttpServer::requests(script))
      if (r["method"] == method) out.push_back(r);
    return out;
  };
  const auto stream_open = [&] {
    for (auto& r : script.records())
      if (r.contains("get_stream")) return true;
    return false;
  };
  for (int i = 0; i < 500 && !stream_open(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(stream_open());
  ASSERT_EQ(requests_of("GET").size(), 1u);

  ASSERT_TRUE(t->send(base::to_compact(request(1, "resources/read", {{"uri", "file:///x"}}))));
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    const Json m = next_message(*t);
    seen.insert(m.contains("method") ? m["method"].get<std::string>() : "answer " + m["id"].dump());
  }
  EXPECT_EQ(seen, (std::set<std::string>{"notifications/tools/list_changed", "answer 1"}));

  ASSERT_TRUE(t->send(base::to_compact(request(2, "tools/call", {{"name", "ask"}, {"arguments", Json::object()}}))));
  const Json ask = next_message(*t);
  ASSERT_EQ(ask["method"], "roots/list");
  ASSERT_TRUE(
      t->send(base::to_compact(Json{{"jsonrpc", "2.0"}, {"id", ask["id"]}, {"result", {{"roots", Json::array()}}}})));
  const Json answer = next_message(*t);
  EXPECT_EQ(answer["id"], 2);
  EXPECT_EQ(answer["result"]["content"].back()["text"], R"({"result":{"roots":[]}})");

  t->close();
  for (int i = 0; i < 500 && requests_of("DELETE").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto deletes = requests_of("DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0]["headers"]["mcp-session-id"], "s-9");
  const auto posts = requests_of("POST");
  ASSERT_EQ(posts.size(), 5u);
  EXPECT_FALSE(posts[0]["headers"].contains("mcp-session-id"));
  for (std::size_t i = 1; i < posts.size(); ++i) {
    EXPECT_EQ(posts[i]["headers"]["mcp-session-id"], "s-9");
    EXPECT_EQ(posts[i]["headers"]["mcp-protocol-version"], "2025-11-25");
    EXPECT_EQ(posts[i]["headers"]["host"], "localhost");
  }
}

}  // namespace
}  // namespace nuvex::mcp::streamable_http
