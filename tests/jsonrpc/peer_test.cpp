#include "jsonrpc/peer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "fakes/memory_transport.hpp"

namespace nuvex::jsonrpc {
namespace {

using namespace std::chrono_literals;

// Generous: only a fault makes a test wait this long.
constexpr auto kPatience = 30s;

Json parse(std::string_view text) { return base::parse_json(text).value(); }

using Raw = fakes::RawEnd;

// A peer whose handlers record notifications and answer "echo" and "add".
struct Recorder {
  base::Channel<std::pair<std::string, Json>> notes = base::unbounded_channel<std::pair<std::string, Json>>();
  std::atomic<int> closed{0};

  Handlers handlers() {
    Handlers h;
    h.on_request = [](IncomingRequest& r) -> std::expected<Json, ErrorObject> {
      if (r.method == "echo") return r.params;
      if (r.method == "add") return r.params[0].get<int>() + r.params[1].get<int>();
      if (r.method == "fail") return std::unexpected(ErrorObject{7, "no", Json{{"why", "asked"}}});
      return std::unexpected(ErrorObject{kMethodNotFound, r.method, {}});
    };
    h.on_notification = [this](const std::string& method, Json params) {
      (void)notes.sender.send({method, std::move(params)});
    };
    h.on_closed = [this] { ++closed; };
    return h;
  }
};

TEST(Peer, RequestsAndAnswersBothWays) {
  auto [ta, tb] = fakes::connected_transports();
  Recorder ra, rb;
  auto a = Peer::start(std::move(ta), ra.handlers());
  auto b = Peer::start(std::move(tb), rb.handlers());

  EXPECT_EQ(a->request("add", Json::array({2, 3})).value(), 5);
  EXPECT_EQ(b->request("echo", Json{{"k", "v"}}).value(), (Json{{"k", "v"}}));
  auto failed = a->request("fail", Json());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, CallError::Kind::Remote);
  EXPECT_EQ(failed.error().remote, (ErrorObject{7, "no", Json{{"why", "asked"}}}));

  // Many callers at once each get their own answer.
  std::vector<std::future<Response>> calls;
  for (int i = 0; i < 64; ++i)
    calls.push_back(std::async(std::launch::async, [&, i] { return a->request("add", Json::array({i, 1000})); }));
  for (int i = 0; i < 64; ++i) EXPECT_EQ(calls[i].get().value(), i + 1000);
}

// A message's longest string may keep the buffer the message was read into.
TEST(Peer, LargeStringsArriveWholeAndInTheirPlaces) {
  auto [ta, tb] = fakes::connected_transports();
  Recorder ra, rb;
  auto a = Peer::start(std::move(ta), ra.handlers());
  auto b = Peer::start(std::move(tb), rb.handlers());
  const Json params{{"audio", std::string(300000, 'Q')},
                    {"parts", Json::array({std::string(5000, 'x'), "", std::string(2000, 'y') + "\n"})},
                    {"mimeType", "audio/wav"}};
  EXPECT_EQ(a->request("echo", params).value(), params);
  EXPECT_EQ(b->request("echo", Json::array({params, params})).value(), Json::array({params, params}));
}

TEST(Peer, NotificationsArriveInOrderWhileASlowRequestRuns) {
  auto [ta, tb] = fakes::connected_transports();
  std::latch release(1);
  Recorder rb;
  Handlers hb = rb.handlers();
  auto inner = hb.on_request;
  hb.on_request = [&, inner](IncomingRequest& r) -> std::expected<Json, ErrorObject> {
    if (r.method == "slow") {
      release.wait();
      return "slow done";
    }
    return inner(r);
  };
  auto a = Peer::start(std::move(ta), Handlers{});
  auto b = Peer::start(std::move(tb), hb);

  auto slow = a->start_request("slow", Json()).value();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(a->notify("tick", Json{{"n", i}}).has_value());
  for (int i = 0; i < 100; ++i) {
    auto note = rb.notes.receiver.recv({}, base::deadline_after(kPatience));
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(note->first, "tick");
    EXPECT_EQ(note->second, (Json{{"n", i}}));
  }
  EXPECT_EQ(a->request("echo", Json::array({"fast"}), {}, base::deadline_after(kPatience)).value(),
            Json::array({"fast"}));
  release.count_down();
  EXPECT_EQ(slow.wait({}, base::deadline_after(kPatience)).value().value(), "slow done");
}

TEST(Peer, WritesMessagesInTheirPlainForm) {
  auto [ta, tb] = fakes::connected_transports();
  Raw raw{std::move(tb)};
  auto a = Peer::start(std::move(ta), Handlers{});

  auto first = a->start_request("tools/list", Json{{"cursor", "c"}}).value();
  EXPECT_EQ(raw.next_text(), R"({"jsonrpc":"2.0","id":0,"method":"tools/list","params":{"cursor":"c"}})");
  auto second = a->start_request("ping", Json()).value();
  EXPECT_EQ(raw.next_text(), R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  ASSERT_TRUE(a->notify("notifications/initialized", Json()).has_value());
  EXPECT_EQ(raw.next_text(), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

  // Without a request handler every request is refused; the answer echoes the id.
  raw.send(R"({"jsonrpc":"2.0","id":"s-1","method":"roots/list"})");
  EXPECT_EQ(raw.next_text(), R"({"jsonrpc":"2.0","id":"s-1","error":{"code":-32601,"message":"Method not found"}})");
}

TEST(Peer, MatchesAnswersByIdAndDropsLateOnes) {
  auto [ta, tb] = fakes::connected_transports();
  Raw raw{std::move(tb)};
  auto a = Peer::start(std::move(ta), Handlers{});

  {
    auto dropped = a->start_request("first", Json()).value();
    EXPECT_EQ(raw.next()["id"], 0);
  }
  auto second = a->start_request("second", Json()).value();
  auto third = a->start_request("third", Json()).value();
  EXPECT_EQ(raw.next()["id"], 1);
  EXPECT_EQ(raw.next()["id"], 2);
  raw.send(R"({"jsonrpc":"2.0","id":0,"result":"late"})");
  raw.send(R"({"jsonrpc":"2.0","id":2.0,"result":"third"})");  // echoed as another kind of number
  raw.send(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"boom"}})");
  EXPECT_EQ(third.wait({}, base::deadline_after(kPatience)).value().value(), "third");
  auto err = second.wait({}, base::deadline_after(kPatience)).value();
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().remote, (ErrorObject{-32000, "boom", {}}));
}

TEST(Peer, SkipsMalformedMessagesAndRefusesBadRequestsThatCanBeAnswered) {
  auto [ta, tb] = fakes::connected_transports();
  Raw raw{std::move(tb)};
  Recorder ra;
  auto a = Peer::start(std::move(ta), ra.handlers());
  auto pending = a->start_request("m", Json()).value();
  raw.next();

  for (std::string_view junk : {"[1,2]", R"([{"jsonrpc":"2.0","method":"batch"}])", "42",
                                R"({"jsonrpc":"2.0","id":0,"result":1,"result":2})",
                                R"({"jsonrpc":"2.0","id":0,"result":1,"error":{"code":1,"message":"x"}})",
                                R"({"jsonrpc":"2.0","id":0,"error":{"message":"no code"}})",
                                R"({"jsonrpc":"2.0","id":{"x":1},"method":"echo"})", R"({"jsonrpc":"2.0"})"})
    raw.send(junk);
  raw.send(R"({"jsonrpc":"2.0","id":5,"method":"echo","params":"scalar"})");
  EXPECT_EQ(raw.next(), parse(R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"Invalid Request"}})"));
  raw.send(R"({"jsonrpc":"2.0","id":6,"method":17})");
  EXPECT_EQ(raw.next()["error"]["code"], kInvalidRequest);

  // The connection still works, and the pending request got none of the junk.
  raw.send(R"({"jsonrpc":"2.0","id":7,"method":"echo","params":[1]})");
  EXPECT_EQ(raw.next(), parse(R"({"jsonrpc":"2.0","id":7,"result":[1]})"));
  raw.send(R"({"jsonrpc":"2.0","id":0,"result":"right"})");
  EXPECT_EQ(pending.wait({}, base::deadline_after(kPatience)).value().value(), "right");
}

// What the strict reader refuses is answered as JSON-RPC has it when its
// sender may be waiting, and skipped when nobody waits; either way the
// connection goes on answering and the pending request gets none of it.
TEST(Peer, AnswersLinesThatDoNotReadWhenTheirSenderMayWait) {
  auto [ta, tb] = fakes::connected_transports();
  Raw raw{std::move(tb)};
  Recorder ra;
  auto a = Peer::start(std::move(ta), ra.handlers());
  auto pending = a->start_request("m", Json()).value();
  raw.next();

  const std::string parse_error = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";
  const std::string deep = R"({"jsonrpc":"2.0","id":14,"method":"echo","params":)" + std::string(600, '[') +
                           std::string(600, ']') + "}";
  struct Case {
    std::string name;
    std::string line;
    std::string answer;  // empty: none
  };
  const Case cases[] = {
      {"a request cut short", R"({"jsonrpc":"2.0","id":11,)", parse_error},
      {"a notification cut short", R"({"jsonrpc":"2.0","method":"note",)", parse_error},
      {"no JSON at all", "not json", parse_error},
      {"nesting past the bound", deep, parse_error},
      {"a request repeating a params key",
       R"({"jsonrpc":"2.0","id":10,"method":"echo","params":{"sessionId":"a","sessionId":"b"}})",
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32602,"message":"Invalid params","data":"duplicate field `sessionId`"}})"},
      {"a repeat deep in the params", R"({"jsonrpc":"2.0","id":"s","method":"echo","params":[{"a":{"b":1,"b":2}}]})",
       R"({"jsonrpc":"2.0","id":"s","error":{"code":-32602,"message":"Invalid params","data":"duplicate field `b`"}})"},
      {"a request repeating its method", R"({"jsonrpc":"2.0","id":12,"method":"echo","method":"add"})",
       R"({"jsonrpc":"2.0","id":12,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {"a request repeating a key beside its params", R"({"jsonrpc":"2.0","id":13,"method":"echo","x":{"k":1,"k":1}})",
       R"({"jsonrpc":"2.0","id":13,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {"a request repeating its id", R"({"jsonrpc":"2.0","id":1,"id":2,"method":"echo"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {"a notification repeating a key", R"({"jsonrpc":"2.0","method":"note","params":{"k":1,"k":2}})", ""},
      {"a response repeating a key", R"({"jsonrpc":"2.0","id":0,"result":{"k":1,"k":2}})", ""},
      {"a request whose id cannot be used", R"({"jsonrpc":"2.0","id":[1],"method":"echo","params":{"k":1,"k":2}})",
       ""},
  };
  int n = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raw.send(c.line);
    if (!c.answer.empty()) {
      EXPECT_EQ(raw.next(), parse(c.answer));
    }
    // The next answer is the echo's: nothing else was sent.
    raw.send_json(Json{{"jsonrpc", "2.0"}, {"id", ++n}, {"method", "echo"}, {"params", {n}}});
    EXPECT_EQ(raw.next(), (Json{{"jsonrpc", "2.0"}, {"id", n}, {"result", {n}}}));
  }
  EXPECT_FALSE(ra.notes.receiver.try_recv().has_value());
  raw.send(R"({"jsonrpc":"2.0","id":0,"result":"right"})");
  EXPECT_EQ(pending.wait({}, base::deadline_after(kPatience)).value().value(), "right");
}

// A line past the size limit leaves the rest of the stream unreadable: the
// connection ends, so its other side is not left waiting either.
TEST(Peer, ALineOverTheSizeLimitEndsTheConnection) {
  auto to_peer = memory_pipe();
  auto from_peer = memory_pipe();
  Raw raw{line_transport(std::move(from_peer.reader), std::move(to_peer.writer))};
  Recorder ra;
  auto a = Peer::start(line_transport(std::move(to_peer.reader), std::move(from_peer.writer), 64), ra.handlers());
  auto pending = a->start_request("m", Json()).value();
  raw.next();
  raw.send_json(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "echo"}, {"params", {std::string(64, 'x')}}});
  auto answer = pending.wait({}, base::deadline_after(kPatience));
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  EXPECT_EQ(answer->error().kind, CallError::Kind::Closed);
  auto end = raw.t->receive();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
  a.reset();
  EXPECT_EQ(ra.closed, 1);
}

TEST(Peer, TheEndOfTheStreamFailsPendingRequestsAndCancelsIncomingOnes) {
  auto [ta, tb] = fakes::connected_transports();
  Raw raw{std::move(tb)};
  Recorder ra;
  Handlers h = ra.handlers();
  std::promise<bool> handler_cancelled;
  h.on_request = [&](IncomingRequest& r) -> std::expected<Json, ErrorObject> {
    handler_cancelled.set_value(r.token.wait_for(kPatience));
    return Json();
  };
  auto a = Peer::start(std::move(ta), h);
  auto pending = a->start_request("m", Json()).value();
  raw.next();
  raw.send(R"({"jsonrpc":"2.0","id":1,"method":"wait"})");
  raw.t->close();

  auto answer = pending.wait({}, base::deadline_after(kPatience));
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  EXPECT_EQ(answer->error().kind, CallError::Kind::Closed);
  EXPECT_EQ(answer->error().detail, "Transport closed");
  EXPECT_TRUE(handler_cancelled.get_future().get());
  EXPECT_TRUE(a->is_closed());
  EXPECT_EQ(a->start_request("m", Json()).error().kind, CallError::Kind::Closed);
  EXPECT_EQ(a->notify("n", Json()).error().kind, CallError::Kind::Closed);
  a.reset();  // joins the reader: on_closed has run by now
  EXPECT_EQ(ra.closed, 1);
}

TEST(Peer, CancelIncomingCancelsOnlyThatRequest) {
  auto [ta, tb] = fakes::connected_transports();
  std::latch started(2);
  std::latch release_kept(1);
  Handlers hb;
  hb.on_request = [&](IncomingRequest& r) -> std::expected<Json, ErrorObject> {
    started.count_down();
    if (r.method == "kept") release_kept.wait();
    else r.token.wait_for(kPatience);
    if (r.token.is_cancelled()) return std::unexpected(ErrorObject{-1, "cancelled", {}});
    return "finished";
  };
  auto a = Peer::start(std::move(ta), Handlers{});
  auto b = Peer::start(std::move(tb), hb);
  auto cancelled = a->start_request("cancelled", Json()).value();
  auto kept = a->start_request("kept", Json()).value();
  started.wait();
  b->cancel_incoming(cancelled.id());
  b->cancel_incoming(Json(99));  // none such: nothing happens
  EXPECT_EQ(cancelled.wait({}, base::deadline_after(kPatience)).value().error().remote.message, "cancelled");
  release_kept.count_down();
  EXPECT_EQ(kept.wait({}, base::deadline_after(kPatience)).value().value(), "finished");
}

TEST(Peer, WaitsGiveUpOnCancelOrDeadline) {
  auto [ta, tb] = fakes::connected_transports();
  Raw raw{std::move(tb)};
  auto a = Peer::start(std::move(ta), Handlers{});
  base::CancellationToken token;
  token.cancel();
  auto r = a->request("m", Json(), token);
  EXPECT_EQ(r.error().kind, CallError::Kind::Closed);
  EXPECT_EQ(r.error().detail, "cancelled");
  EXPECT_EQ(a->request("m", Json(), {}, base::deadline_after(10ms)).error().detail, "timed out");

  // A pending request stays waitable after a timed-out wait.
  auto pending = a->start_request("m", Json()).value();
  EXPECT_EQ(pending.wait({}, base::deadline_after(1ms)).error(), base::WaitError::TimedOut);
  raw.next();
  raw.next();
  EXPECT_EQ(raw.next()["id"], 2);
  raw.send(R"({"jsonrpc":"2.0","id":2,"result":true})");
  EXPECT_EQ(pending.wait({}, base::deadline_after(kPatience)).value().value(), true);
}

TEST(Peer, ClosingFromAnotherThreadFailsWaitersAndEndsTheOtherSide) {
  auto [ta, tb] = fakes::connected_transports();
  std::latch entered(1);
  std::promise<bool> b_cancelled;
  Handlers hb;
  hb.on_request = [&](IncomingRequest& r) -> std::expected<Json, ErrorObject> {
    entered.count_down();
    b_cancelled.set_value(r.token.wait_for(kPatience));
    return Json();
  };
  auto a = Peer::start(std::move(ta), Handlers{});
  auto b = Peer::start(std::move(tb), hb);
  auto waiting = std::async(std::launch::async, [&] { return a->request("hang", Json()); });
  entered.wait();
  a->close();
  a->close();
  EXPECT_EQ(waiting.get().error().kind, CallError::Kind::Closed);
  EXPECT_TRUE(b_cancelled.get_future().get());
}

TEST(Peer, LetsGoOfItsHandlersOnceClosedAndIdle) {
  auto [ta, tb] = fakes::connected_transports();
  std::latch entered(1);
  std::latch release(1);
  // The handlers hold their own peer, as a server's handlers do.
  auto self = std::make_shared<std::shared_ptr<Peer>>();
  Handlers hb;
  hb.on_request = [self, &entered, &release](IncomingRequest&) -> std::expected<Json, ErrorObject> {
    entered.count_down();
    release.wait();
    return Json();
  };
  auto a = Peer::start(std::move(ta), Handlers{});
  *self = Peer::start(std::move(tb), hb);
  hb = Handlers{};
  std::weak_ptr<Peer> b = *self;
  std::weak_ptr<std::shared_ptr<Peer>> handlers_alive = self;
  self.reset();

  auto pending = a->start_request("hold", Json()).value();
  entered.wait();
  a.reset();  // b's input ends while its handler runs
  for (int i = 0; i < 100 && !b.lock()->is_closed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(handlers_alive.expired()) << "a running handler keeps them";
  release.count_down();
  for (int i = 0; i < 3000 && !b.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(handlers_alive.expired());
  EXPECT_TRUE(b.expired());
}

int thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

// Lines that do not read from a peer that reads none of the answers: a
// few wait to be written, the rest go unanswered, and the threads they
// would each hold are not taken.
TEST(Peer, LinesThatDoNotReadFromAPeerThatReadsNothingHoldNoThreadEach) {
  auto [ta, tb] = fakes::connected_transports(4096);
  Raw raw{std::move(tb)};  // reads nothing
  Recorder r;
  auto a = Peer::start(std::move(ta), r.handlers());
  const int before = thread_count();
  for (int i = 0; i < 1000; ++i) raw.send("this is no JSON " + std::string(512, 'x'));
  // Still read on: a notification after them arrives.
  raw.send(R"({"jsonrpc":"2.0","method":"after"})");
  auto note = r.notes.receiver.recv({}, base::deadline_after(kPatience));
  ASSERT_TRUE(note);
  EXPECT_EQ(note->first, "after");
  EXPECT_LT(thread_count() - before, 200);
  a->close();
}

// Requests come faster than their handlers end: a few hundred run at once,
// each on a thread of its own, and the rest are refused at once.
TEST(Peer, RequestsPastTheRunningBoundAreRefusedRatherThanEachGivenAThread) {
  auto [ta, tb] = fakes::connected_transports(1 << 20);
  Raw raw{std::move(tb)};
  std::atomic<int> entered{0};
  base::CancellationToken release;
  Handlers h;
  h.on_request = [&](IncomingRequest&) -> std::expected<Json, ErrorObject> {
    ++entered;
    release.wait();
    return Json("done");
  };
  auto a = Peer::start(std::move(ta), std::move(h));
  // Should none be refused, the handlers end after a while and the checks
  // below fail instead of waiting for good.
  std::thread([release] {
    std::this_thread::sleep_for(kPatience);
    release.cancel();
  }).detach();
  constexpr int kRequests = 300;
  for (int i = 0; i < kRequests; ++i) raw.send_json({{"jsonrpc", "2.0"}, {"id", i}, {"method", "slow"}});
  int refused = 0;
  for (int i = 0; i < kRequests - 256; ++i) {
    auto answer = raw.next();
    EXPECT_EQ(answer["error"]["data"], "too many requests running") << answer.dump();
    ++refused;
  }
  EXPECT_EQ(refused, kRequests - 256);
  EXPECT_EQ(entered.load() <= 256, true);
  release.cancel();
  for (int i = 0; i < 256; ++i) EXPECT_EQ(raw.next()["result"], "done");
  a->close();
}

// A peer that stops reading: every write that no caller bounds gives up
// after the connection's write bound, and so does a request's write after
// its deadline, so nothing waits for the other side for good.
TEST(Peer, WritesToAPeerThatStopsReadingGiveUpAfterTheirBound) {
  const std::string big(256 * 1024, 'x');
  struct Case {
    std::string name;
    std::function<bool(Peer&)> write;  // true: it gave up as it should
  };
  const Case cases[] = {
      {"notification",
       [&](Peer& p) {
         return p.notify("n", Json{{"big", big}}).error().kind == CallError::Kind::Cancelled;
       }},
      {"request",
       [&](Peer& p) {
         return p.request("m", Json{{"big", big}}).error().detail == "timed out";
       }},
      {"request with a deadline",
       [&](Peer& p) {
         return p.request("m", Json{{"big", big}}, {}, base::deadline_after(100ms)).error().detail == "timed out";
       }},
      {"request with a callback",
       [&](Peer& p) {
         return p.send_request("m", Json{{"big", big}}, [](Response) {}).error().kind == CallError::Kind::Cancelled;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ta, tb] = fakes::connected_transports(4096);
    Raw raw{std::move(tb)};  // reads nothing
    Handlers h;
    h.write_timeout = 200ms;
    auto a = Peer::start(std::move(ta), std::move(h));
    auto gave_up = std::async(std::launch::async, [&] { return c.write(*a); });
    const bool in_time = gave_up.wait_for(kPatience) == std::future_status::ready;
    a->close();  // frees a write still waiting
    ASSERT_TRUE(in_time);
    EXPECT_TRUE(gave_up.get());
  }

  // The answer to the other side's request: its handler is done, its answer
  // cannot go, and the connection, its message cut, ends.
  auto [ta, tb] = fakes::connected_transports(4096);
  Raw raw{std::move(tb)};
  Handlers h;
  h.on_request = [&](IncomingRequest&) -> std::expected<Json, ErrorObject> { return Json(big); };
  h.write_timeout = 200ms;
  auto a = Peer::start(std::move(ta), std::move(h));
  raw.send(R"({"jsonrpc":"2.0","id":1,"method":"m"})");
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!a->is_closed() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(a->is_closed());
}

}  // namespace
}  // namespace nuvex::jsonrpc
