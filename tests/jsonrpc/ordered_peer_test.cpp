#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "fakes/memory_transport.hpp"
#include "jsonrpc/peer.hpp"

namespace nuvex::jsonrpc {
namespace {

using namespace std::chrono_literals;

// Generous: only a fault makes a test wait this long.
constexpr auto kPatience = 30s;

Json parse(std::string_view text) { return base::parse_json(text).value(); }

using Raw = fakes::RawEnd;

Json request(int id, std::string_view method, Json params = Json()) {
  Json m{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) m["params"] = std::move(params);
  return m;
}

TEST(OrderedPeer, HandsEveryMessageToOneHandlerOnTheReaderInArrivalOrder) {
  auto [ta, tb] = fakes::connected_transports();
  Raw raw{std::move(tb)};
  std::vector<std::string> seen;  // the reader thread's alone until the peer is gone
  std::vector<std::thread::id> threads;
  Handlers h;
  h.on_message = [&](Peer&, IncomingMessage& m) {
    seen.push_back(m.method + (m.is_request() ? "?" : "!") + base::to_compact(m.params));
    threads.push_back(std::this_thread::get_id());
    if (m.is_request()) EXPECT_TRUE(m.responder.respond(Json{{"echo", m.method}}));
    else EXPECT_FALSE(m.responder.respond(Json()));  // a notification has nobody to answer
  };
  std::promise<void> closed;
  h.on_closed = [&] { closed.set_value(); };
  auto a = Peer::start(std::move(ta), h);

  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    if (i % 3 == 0) {
      raw.send_json(Json{{"jsonrpc", "2.0"}, {"method", "note"}, {"params", {{"n", i}}}});
      expected.push_back("note!" + base::to_compact(Json{{"n", i}}));
    } else {
      raw.send_json(request(i, "req" + std::to_string(i), Json::array({i})));
      expected.push_back("req" + std::to_string(i) + "?[" + std::to_string(i) + "]");
    }
  }
  // Answered in place, so the answers come in the order of the requests.
  for (int i = 0; i < 40; ++i) {
    if (i % 3 == 0) continue;
    EXPECT_EQ(raw.next(), (Json{{"jsonrpc", "2.0"}, {"id", i}, {"result", {{"echo", "req" + std::to_string(i)}}}}));
  }
  raw.t->close();
  closed.get_future().get();  // after the last message's handler
  EXPECT_EQ(seen, expected);
  ASSERT_FALSE(threads.empty());
  for (auto id : threads) EXPECT_EQ(id, threads.front());
  EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST(OrderedPeer, ARequestIsAnsweredOnceFromAnyThreadAndADroppedOneGetsAnError) {
  auto [ta, tb] = fakes::connected_transports();
  Raw raw{std::move(tb)};
  std::vector<std::thread> answerers;
  std::atomic<int> refused{0};
  Handlers h;
  h.on_message = [&](Peer& peer, IncomingMessage& m) {
    if (m.method == "twice") {
      EXPECT_TRUE(m.responder.respond(Json("first")));
      if (!m.responder.respond(std::unexpected(ErrorObject{1, "second", {}}))) ++refused;
      Responder copy = m.responder;
      if (!copy.respond(Json("third"))) ++refused;
      EXPECT_TRUE(copy.answered());
    } else if (m.method == "elsewhere") {
      answerers.emplace_back([r = m.responder] { EXPECT_TRUE(r.respond(Json("from another thread"))); });
    } else if (m.method == "dropped in a task") {
      EXPECT_EQ(m.responder.id(), Json("t"));
      // The task keeps a copy for a while and ends without answering.
      EXPECT_TRUE(peer.spawn_task([r = m.responder](const base::CancellationToken&) { EXPECT_FALSE(r.answered()); }));
    }
    // "dropped in place" returns without answering.
  };
  std::promise<void> closed;
  h.on_closed = [&] { closed.set_value(); };
  auto a = Peer::start(std::move(ta), h);

  raw.send_json(request(1, "twice"));
  EXPECT_EQ(raw.next(), parse(R"({"jsonrpc":"2.0","id":1,"result":"first"})"));
  const Json dropped = {{"code", kInternalError}, {"message", "Internal error"}, {"data", "request was dropped"}};
  raw.send_json(request(2, "dropped in place"));
  EXPECT_EQ(raw.next(), (Json{{"jsonrpc", "2.0"}, {"id", 2}, {"error", dropped}}));
  raw.send(R"({"jsonrpc":"2.0","id":"t","method":"dropped in a task"})");
  EXPECT_EQ(raw.next(), (Json{{"jsonrpc", "2.0"}, {"id", "t"}, {"error", dropped}}));
  raw.send_json(request(4, "elsewhere"));
  EXPECT_EQ(raw.next(), parse(R"({"jsonrpc":"2.0","id":4,"result":"from another thread"})"));
  // The refused answers wrote nothing: the next message is this request's.
  raw.send_json(request(5, "twice"));
  EXPECT_EQ(raw.next()["id"], 5);
  raw.t->close();
  closed.get_future().get();  // the handler has returned for good
  EXPECT_EQ(refused, 4);
  for (auto& t : answerers) t.join();
}

// A kept answer goes out as its text: the line must be byte for byte the
// one its tree gives, escapes, non-ASCII and replaced bad UTF-8 included.
TEST(OrderedPeer, AResultSentAsTextGivesTheLineItsTreeGives) {
  auto [ta, tb] = fakes::connected_transports();
  Raw raw{std::move(tb)};
  Json result = parse(R"({"tools":[{"name":"a\"b\\c","description":"caf\u00e9\n\u0001\t","n":[1,-2.5,null,true]}],"empty":{},"none":[]})");
  result["bad"] = std::string("cut \xff\xfe off");
  const std::string text = base::to_compact(result);
  std::atomic<int> refused{0};
  Handlers h;
  h.on_message = [&](Peer&, IncomingMessage& m) {
    if (m.method == "tree") {
      EXPECT_TRUE(m.responder.respond(result));
      if (!m.responder.respond_with_text(text)) ++refused;
    } else {
      EXPECT_TRUE(m.responder.respond_with_text(text));
      if (!m.responder.respond_with_text("1")) ++refused;
      if (!m.responder.respond(Json(1))) ++refused;
    }
  };
  std::promise<void> closed;
  h.on_closed = [&] { closed.set_value(); };
  auto a = Peer::start(std::move(ta), h);

  for (const std::string_view id : {R"("k")", "7"}) {
    raw.send(R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"tree"})");
    const std::string tree_line = raw.next_text();
    raw.send(R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"text"})");
    EXPECT_EQ(raw.next_text(), tree_line);
  }
  raw.t->close();
  closed.get_future().get();
  EXPECT_EQ(refused, 6);  // and none of the refused answers was written
}

// The other side as a real peer in the default mode; this side routes
// "slow" and "fast" to connection tasks.
TEST(OrderedPeer, TasksRunConcurrentlyAndFinishInAnyOrder) {
  auto [ta, tb] = fakes::connected_transports();
  std::latch release_slow(1);
  Handlers h;
  h.on_message = [&](Peer& peer, IncomingMessage& m) {
    const bool slow = m.method == "slow";
    EXPECT_TRUE(peer.spawn_task([&release_slow, slow, r = m.responder](const base::CancellationToken&) {
      if (slow) release_slow.wait();
      r.respond(Json(slow ? "slow done" : "fast done"));
    }));
  };
  auto agent = Peer::start(std::move(ta), h);
  auto client = Peer::start(std::move(tb), Handlers{});

  auto slow = client->start_request("slow", Json()).value();
  // Answered while the earlier request still runs.
  EXPECT_EQ(client->request("fast", Json(), {}, base::deadline_after(kPatience)).value(), "fast done");
  EXPECT_EQ(slow.wait({}, base::deadline_after(1ms)).error(), base::WaitError::TimedOut);
  release_slow.count_down();
  EXPECT_EQ(slow.wait({}, base::deadline_after(kPatience)).value().value(), "slow done");
}

TEST(OrderedPeer, TheEndOfTheConnectionCancelsItsTasksAndWaitsForThem) {
  auto [ta, tb] = fakes::connected_transports();
  Raw raw{std::move(tb)};
  std::atomic<int> cancelled{0};
  std::atomic<int> finished{0};
  std::promise<int> finished_at_close;
  Handlers h;
  h.on_message = [&](Peer& peer, IncomingMessage& m) {
    EXPECT_TRUE(peer.spawn_task([&, r = m.responder](const base::CancellationToken& token) {
      if (token.wait_for(kPatience)) ++cancelled;
      // Slower than the close: the end must wait for this.
      std::this_thread::sleep_for(20ms);
      ++finished;
      EXPECT_FALSE(r.respond(Json("too late")));
    }));
  };
  h.on_closed = [&] { finished_at_close.set_value(finished.load()); };
  auto a = Peer::start(std::move(ta), h);
  for (int i = 0; i < 3; ++i) raw.send_json(request(i, "wait"));
  // A request the other side sent, for an answer that never comes.
  std::promise<CallError::Kind> answer;
  ASSERT_TRUE(a->send_request("ask", Json(), [&](Response r) { answer.set_value(r.error().kind); }).has_value());
  EXPECT_EQ(raw.next()["method"], "ask");
  raw.t->close();

  EXPECT_EQ(finished_at_close.get_future().get(), 3);
  EXPECT_EQ(cancelled, 3);
  EXPECT_EQ(answer.get_future().get(), CallError::Kind::Closed);
  EXPECT_FALSE(a->spawn_task([](const base::CancellationToken&) { ADD_FAILURE() << "ran after the close"; }));
}

TEST(OrderedPeer, ATaskThatIgnoresTheCloseHoldsTheEndOnlyForTheGraceTime) {
  auto [ta, tb] = fakes::connected_transports();
  Raw raw{std::move(tb)};
  std::latch release(1);
  std::latch task_ended(1);
  std::promise<void> closed;
  std::atomic<bool> task_done{false};
  Handlers h;
  h.task_grace = 50ms;
  h.on_message = [&](Peer& peer, IncomingMessage&) {
    EXPECT_TRUE(peer.spawn_task([&](const base::CancellationToken&) {
      release.wait();
      task_done = true;
      task_ended.count_down();
    }));
  };
  h.on_closed = [&] { closed.set_value(); };
  auto a = Peer::start(std::move(ta), h);
  raw.send_json(request(1, "stuck"));
  raw.t->close();
  closed.get_future().get();
  EXPECT_FALSE(task_done);
  release.count_down();
  task_ended.wait();
}

TEST(OrderedPeer, AnswersToOurRequestsReachTheirCallbacksAsConnectionTasks) {
  auto [ta, tb] = fakes::connected_transports();
  Raw raw{std::move(tb)};
  std::thread::id reader;
  std::latch hold_reader(1);
  Handlers h;
  h.on_message = [&](Peer&, IncomingMessage& m) {
    reader = std::this_thread::get_id();
    // The reader stays busy here: the callback must not need it.
    if (m.method == "hold") hold_reader.wait();
  };
  auto a = Peer::start(std::move(ta), h);
  raw.send(R"({"jsonrpc":"2.0","method":"first"})");

  auto got = base::unbounded_channel<std::pair<std::string, std::thread::id>>();
  for (std::string method : {"one", "two"})
    ASSERT_TRUE(a->send_request(method, Json::object(), [&, method](Response r) {
                   (void)got.sender.send({method + ":" + (r ? base::to_compact(*r) : r.error().remote.message),
                                          std::this_thread::get_id()});
                 }).has_value());
  EXPECT_EQ(raw.next(), parse(R"({"jsonrpc":"2.0","id":0,"method":"one","params":{}})"));
  EXPECT_EQ(raw.next(), parse(R"({"jsonrpc":"2.0","id":1,"method":"two","params":{}})"));
  raw.send(R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"refused"}})");
  raw.send(R"({"jsonrpc":"2.0","id":0,"result":[1]})");
  raw.send(R"({"jsonrpc":"2.0","method":"hold"})");
  std::vector<std::string> answers;
  for (int i = 0; i < 2; ++i) {
    auto one = got.receiver.recv({}, base::deadline_after(kPatience));
    ASSERT_TRUE(one.has_value());
    answers.push_back(one->first);
    EXPECT_NE(one->second, reader);
  }
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{"one:[1]", "two:refused"}));
  hold_reader.count_down();
}

}  // namespace
}  // namespace nuvex::jsonrpc
