#include "net/loopback_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nuvex::net {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Whether a TCP connection to 127.0.0.1:port is accepted by anyone.
bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

LoopbackServer start_echo(LoopbackRoutes extra = {}) {
  auto listener = LoopbackListener::bind(0);
  EXPECT_TRUE(listener) << listener.error().message();
  extra.emplace("/echo", [](const LoopbackRequest& req) {
    std::string body = req.path;
    for (const auto& [k, v] : req.query) body += "|" + k + "=" + v;
    return LoopbackResponse{.status = 202, .content_type = "text/x-echo", .body = body};
  });
  return LoopbackServer::start(std::move(*listener), std::move(extra));
}

TEST(LoopbackServer, HandsDecodedQueryToTheRouteAndSendsItsAnswer) {
  auto server = start_echo();
  ASSERT_NE(server.port(), 0);
  httplib::Client client("127.0.0.1", server.port());
  client.set_url_encode(false);  // the targets go on the wire as written
  const std::pair<const char*, const char*> cases[] = {
      {"/echo", "/echo"},
      {"/echo?", "/echo"},
      {"/echo?a=1&b=x+y&c=%41%2f", "/echo|a=1|b=x y|c=A/"},
      // Malformed escapes stay as they are; empty pieces are skipped; a key
      // without "=" has an empty value; only the first "=" splits.
      {"/echo?&&k&e=%zz%4&x=a=b", "/echo|k=|e=%zz%4|x=a=b"},
      {"/echo?code=1&code=2", "/echo|code=1|code=2"},
      {"/echo?%E2%9C%93=%C3%A9", "/echo|\u2713=\u00e9"},
  };
  for (const auto& [target, expected] : cases) {
    SCOPED_TRACE(target);
    auto res = client.Get(target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 202);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/x-echo");
    EXPECT_EQ(res->body, expected);
  }
}

TEST(LoopbackServer, RefusesUnknownPathsAndOtherMethods) {
  auto server = start_echo();
  httplib::Client client("127.0.0.1", server.port());
  auto missing = client.Get("/other?x=1");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "");
  auto post = client.Post("/echo", "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->get_header_value("Allow"), "GET");
  // The connection is still good after refusals.
  auto ok = client.Get("/echo?a=b");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "/echo|a=b");
}

TEST(LoopbackServer, BindingATakenPortFailsWithTheSystemError) {
  auto first = LoopbackListener::bind(0);
  ASSERT_TRUE(first);
  auto second = LoopbackListener::bind(first->port());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Address already in use");
}

TEST(LoopbackServer, ShutdownClosesThePortDespiteIdleKeepAliveConnections) {
  auto server = start_echo();
  const auto port = server.port();
  // A keep-alive client that stays connected must not hold the shutdown up.
  httplib::Client idle("127.0.0.1", port);
  idle.set_keep_alive(true);
  ASSERT_TRUE(idle.Get("/echo"));
  server.shutdown();
  EXPECT_FALSE(accepts_connections(port));
  server.shutdown();  // idempotent
  // The port is free again for a new server at once.
  auto again = LoopbackListener::bind(port);
  EXPECT_TRUE(again) << again.error().message();
}

TEST(LoopbackServer, DroppingTheServerStopsItAndReleasesTheRoutes) {
  auto held = std::make_shared<int>(0);
  std::uint16_t port = 0;
  {
    LoopbackRoutes routes;
    routes.emplace("/", [held](const LoopbackRequest&) { return LoopbackResponse{}; });
    auto server = start_echo(std::move(routes));
    port = server.port();
    EXPECT_GT(held.use_count(), 1);
    ASSERT_TRUE(accepts_connections(port));
  }
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(accepts_connections(port));
}

TEST(LoopbackServer, AHandlerMayStopItsOwnServer) {
  std::atomic<LoopbackServer*> self = nullptr;
  LoopbackRoutes routes;
  routes.emplace("/stop", [&self](const LoopbackRequest&) {
    self.load()->shutdown();
    return LoopbackResponse{.body = "bye"};
  });
  auto server = start_echo(std::move(routes));
  self = &server;
  const auto port = server.port();
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/stop");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "bye");
  // The stop is only requested from the handler; wait for it to land.
  for (int i = 0; i < 1000 && accepts_connections(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(accepts_connections(port));
}

TEST(LoopbackServer, MovedServerKeepsServingAndAssignmentStopsTheOldOne) {
  auto a = start_echo();
  auto b = start_echo();
  const auto port_a = a.port();
  LoopbackServer moved = std::move(b);
  httplib::Client client("127.0.0.1", moved.port());
  ASSERT_TRUE(client.Get("/echo"));
  a = std::move(moved);
  EXPECT_FALSE(accepts_connections(port_a));
  httplib::Client again("127.0.0.1", a.port());
  EXPECT_TRUE(again.Get("/echo"));
}

// A server with one deferred route "/wait" whose responders reach the test
// through `held`, one per request.
struct DeferredServer {
  std::mutex mutex;
  std::vector<std::promise<LoopbackResponder>> held = std::vector<std::promise<LoopbackResponder>>(4);
  std::size_t next = 0;
  LoopbackServer server = start();

  LoopbackServer start() {
    LoopbackRoutes routes;
    routes.emplace("/wait",
                   LoopbackDeferredRoute{.handler =
                                             [this](const LoopbackRequest& req, LoopbackResponder responder) {
                                               if (req.query.empty()) {
                                                 std::lock_guard lock(mutex);
                                                 held.at(next++).set_value(std::move(responder));
                                               }
                                               // With a query the responder is dropped unanswered.
                                             },
                                         .unanswered = {.status = 500, .content_type = "text/html", .body = "failed"}});
    return start_echo(std::move(routes));
  }
  LoopbackResponder responder(std::size_t i) { return held.at(i).get_future().get(); }
};

// Gets `target` on a thread of its own, so the test can answer it meanwhile.
std::future<httplib::Result> get_async(std::uint16_t port, std::string target,
                                       std::shared_ptr<httplib::Client> client = nullptr) {
  if (!client) client = std::make_shared<httplib::Client>("127.0.0.1", port);
  return std::async(std::launch::async, [client, target] { return client->Get(target); });
}

TEST(LoopbackServer, ADeferredRouteIsAnsweredFromAnotherThreadOnce) {
  DeferredServer s;
  auto client = std::make_shared<httplib::Client>("127.0.0.1", s.server.port());
  client->set_keep_alive(true);
  auto reply = get_async(s.server.port(), "/wait", client);
  LoopbackResponder responder = s.responder(0);
  // Nothing is sent until the answer is given.
  EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  bool first = false;
  std::thread([&] {
    first = responder.respond({.status = 201, .content_type = "text/x-late", .body = "late"});
  }).join();
  EXPECT_TRUE(first);
  EXPECT_FALSE(responder.respond({.body = "again"}));
  auto res = reply.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/x-late");
  EXPECT_EQ(res->body, "late");
  // The connection serves the next request; a dropped responder still answers.
  auto next = client->Get("/wait?drop=1");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 500);
  EXPECT_EQ(next->body, "failed");
}

TEST(LoopbackServer, ShutdownAnswersAnOpenRequestWithoutWaitingForItsResponder) {
  std::optional<DeferredServer> s(std::in_place);
  const auto port = s->server.port();
  auto reply = get_async(port, "/wait");
  LoopbackResponder responder = s->responder(0);
  const auto started = std::chrono::steady_clock::now();
  s->server.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  auto res = reply.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html");
  EXPECT_EQ(res->body, "failed");
  EXPECT_FALSE(accepts_connections(port));
  // Completing afterwards, even once the server is gone, changes nothing.
  EXPECT_FALSE(responder.respond({.body = "too late"}));
  s.reset();
  EXPECT_FALSE(responder.respond({.body = "later still"}));
}

TEST(LoopbackServer, AnAnswerGivenJustBeforeShutdownIsTheOneSent) {
  // The owner answers and stops the server at once: the answer given wins
  // over the one for unanswered requests, and it is written in full.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    DeferredServer s;
    auto reply = get_async(s.server.port(), "/wait");
    LoopbackResponder responder = s.responder(0);
    EXPECT_TRUE(responder.respond({.status = 200, .content_type = "text/html", .body = std::string(256 * 1024, 'x')}));
    s.server.shutdown();
    auto res = reply.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body.size(), 256u * 1024);
  }
}

}  // namespace
}  // namespace nuvex::net
