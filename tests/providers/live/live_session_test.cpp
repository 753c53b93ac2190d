#include "providers/live/live_session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace nuvex::providers::live {
namespace {

using base::Json;
using namespace std::chrono_literals;

// Commands and events are JSON objects; a command {"bad": true} cannot be
// encoded, a message without a string "type" cannot be decoded.
struct JsonProtocol {
  using Command = Json;
  using Event = Json;
  base::Result<Json> encode(const Json& command) const {
    if (command.contains("bad")) return base::fail("cannot encode");
    return command;
  }
  base::Result<Json> decode(const Json& message) const {
    if (!message.is_object() || !message.contains("type") || !message["type"].is_string()) return base::fail("no type");
    return message;
  }
  Json close_command() const { return Json{{"type", "close"}}; }
  bool is_closed_event(const Json& event) const { return event["type"] == "closed"; }
};

// The peer's side in memory: what was sent, what it delivers, and switches
// for a failing send and a close that never returns.
class MemoryTransport final : public LiveTransport {
 public:
  base::Result<void> send(const Json& message, base::Deadline) override {
    std::lock_guard lk(mu_);
    if (fail_send) return base::fail("send broke");
    sent_.push_back(message);
    cv_.notify_all();
    return {};
  }
  std::optional<LiveReceived> try_receive() override {
    auto got = incoming_.receiver.try_recv();
    if (!got) return std::nullopt;
    ++taken;
    return std::move(*got);
  }
  void attach(std::shared_ptr<base::ChannelSignal> signal) override { incoming_.receiver.attach(std::move(signal)); }
  base::Result<void> close(base::Deadline deadline) override {
    std::unique_lock lk(mu_);
    ++closes_;
    cv_.notify_all();
    if (hang_close) {
      cv_.wait_until(lk, *deadline + 1s, [] { return false; });
      return std::unexpected(base::elapsed_error());
    }
    return {};
  }

  void deliver(LiveReceived item) { (void)incoming_.sender.send(std::move(item)); }
  // Waits until `n` messages were sent (10 s at most) and returns them.
  std::vector<Json> sent(std::size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return sent_.size() >= n; });
    return sent_;
  }
  int wait_closed() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 20s, [&] { return closes_ > 0; });
    return closes_;
  }

  bool fail_send = false;
  bool hang_close = false;
  // How many items the session took.
  std::atomic<int> taken{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> sent_;
  int closes_ = 0;
  base::Channel<LiveReceived> incoming_ = base::unbounded_channel<LiveReceived>();
};

struct Fixture {
  std::shared_ptr<MemoryTransport> transport = std::make_shared<MemoryTransport>();
  LiveSession<JsonProtocol> session =
      LiveSession<JsonProtocol>::connect(std::make_shared<const JsonProtocol>(), transport);

  // The next published item, skipping events, until the session's end.
  LiveSessionEnded next_end() {
    for (;;) {
      auto item = session.next_event({}, base::deadline_after(20s));
      if (!item) return {LiveSessionEndReason::Closed, std::make_shared<const base::Error>("no end published")};
      if (auto* event = std::get_if<0>(&*item))
        if (auto* ended = std::get_if<LiveSessionEnded>(event)) return *ended;
    }
  }
};

TEST(LiveSession, TwoClosesSendOneCloseCommandAndBothSucceedOnTheAcknowledgement) {
  Fixture f;
  std::optional<base::Result<void>> second;
  std::thread other([&] { second = f.session.close(); });
  auto sent = f.transport->sent(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["type"], "close");
  std::thread first_closer([&] { EXPECT_TRUE(f.session.close()); });
  // Both closers are queued or waiting; the second close must not be sent.
  std::this_thread::sleep_for(100ms);
  f.transport->deliver(Json{{"type", "closed"}});
  first_closer.join();
  other.join();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(*second);
  EXPECT_EQ(f.transport->sent(1).size(), 1u);
  EXPECT_TRUE(f.session.wait_for_end());
  auto refused = f.session.send(Json{{"type", "x"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "live session ended (Closed)");
  EXPECT_EQ(f.transport->wait_closed(), 1);
}

TEST(LiveSession, ACloseNobodyAcknowledgesTimesOutAndClosesTheTransport) {
  Fixture f;
  auto closed = f.session.close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "live session close acknowledgement timed out");
  auto end = f.session.wait_for_end();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "live session close acknowledgement timed out");
  EXPECT_EQ(f.session.outcome()->reason, LiveSessionEndReason::CloseTimedOut);
  EXPECT_EQ(f.transport->wait_closed(), 1);
}

TEST(LiveSession, EachWayOfEndingIsRecordedWithItsReasonAndText) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> act;
    LiveSessionEndReason reason;
    std::string text;  // what waiters see
  };
  const std::vector<Case> cases = {
      {"peer closed", [](Fixture& f) { f.transport->deliver(LiveReceived(std::nullopt)); },
       LiveSessionEndReason::TransportClosed, "live session ended (TransportClosed)"},
      {"receive error", [](Fixture& f) { f.transport->deliver(LiveReceived(base::fail("socket reset"))); },
       LiveSessionEndReason::TransportFailed, "socket reset"},
      {"undecodable",
       [](Fixture& f) {
         f.transport->deliver(Json{{"type", 5}});
       },
       LiveSessionEndReason::DecodeFailed, "no type"},
      {"send failed",
       [](Fixture& f) {
         f.transport->fail_send = true;
         auto sent = f.session.send(Json{{"type", "x"}});
         EXPECT_EQ(sent.error().message(), "send broke");
       },
       LiveSessionEndReason::TransportFailed, "send broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.act(f);
    auto ended = f.next_end();
    EXPECT_EQ(ended.reason, c.reason);
    auto end = f.session.wait_for_end();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message(), c.text);
    auto refused = f.session.send(Json{{"type", "x"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), fmt::format("live session ended ({})", end_reason_name(c.reason)));
    EXPECT_EQ(f.transport->wait_closed(), 1);
  }
}

TEST(LiveSession, AListenerThatHoldsMoreThanTheByteBoundLags) {
  Fixture f;
  const std::string pad(std::size_t{4} << 20, 'x');
  constexpr int kBig = 40;  // 160 MiB, far fewer than 256 events
  for (int i = 0; i < kBig; ++i) f.transport->deliver(LiveReceived(Json{{"type", "big"}, {"pad", pad}}));
  f.transport->deliver(LiveReceived(Json{{"type", "last"}}));
  for (int i = 0; i < 1000 && f.transport->taken < kBig + 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(f.transport->taken, kBig + 1);
  auto first = f.session.next_event({}, base::deadline_after(10s));
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<base::Lagged>(*first));
  int kept = 0;
  for (;;) {
    auto item = f.session.next_event({}, base::deadline_after(10s));
    ASSERT_TRUE(item && std::holds_alternative<LiveSessionEvent<Json>>(*item));
    const auto& event = std::get<0>(std::get<0>(*item));
    if (event["type"] == "last") break;
    ++kept;
  }
  EXPECT_LE(kept, static_cast<int>(kLiveEventBroadcastBytes / pad.size()));
}

TEST(LiveSession, AnUnencodableCommandFailsAloneAndEventsReachTheListener) {
  Fixture f;
  auto bad = f.session.send(Json{{"bad", true}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "cannot encode");
  ASSERT_TRUE(f.session.send(Json{{"type", "hello"}}));
  EXPECT_EQ(f.transport->sent(1).back()["type"], "hello");
  f.transport->deliver(Json{{"type", "news"}});
  auto item = f.session.next_event({}, base::deadline_after(10s));
  ASSERT_TRUE(item);
  auto* event = std::get_if<0>(&*item);
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<0>(*event)["type"], "news");
  EXPECT_FALSE(f.session.outcome());
}

TEST(LiveSession, DroppingTheHandleEndsClosedWithoutACloseCommand) {
  auto transport = std::make_shared<MemoryTransport>();
  {
    auto session = LiveSession<JsonProtocol>::connect(std::make_shared<const JsonProtocol>(), transport);
    ASSERT_TRUE(session.send(Json{{"type", "one"}}));
  }
  EXPECT_EQ(transport->wait_closed(), 1);
  auto sent = transport->sent(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["type"], "one");
}

TEST(LiveSession, AHangingTransportCloseIsAbandonedAndAnEarlierErrorKept) {
  for (bool failed_first : {false, true}) {
    SCOPED_TRACE(failed_first);
    Fixture f;
    f.transport->hang_close = true;
    if (failed_first) {
      f.transport->deliver(LiveReceived(base::fail("socket reset")));
    } else {
      f.transport->deliver(Json{{"type", "closed"}});
    }
    auto end = f.session.wait_for_end();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message(), failed_first ? "socket reset" : "live transport close timed out");
  }
}

}  // namespace
}  // namespace nuvex::providers::live
