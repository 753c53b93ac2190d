#include "fakes/fake_provider_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include "fakes/anthropic_sse.hpp"
#include "fakes/gemini_sse.hpp"
#include "fakes/test_pki.hpp"

namespace nuvex::fakes {
namespace {

using namespace std::chrono_literals;

httplib::Client client(const FakeProviderServer& server) {
  httplib::Client c(server.origin());
  c.set_read_timeout(5s);
  return c;
}

TEST(FakeProviderServer, RoutesTakeTheirQueueInOrderAndRepeatTheLast) {
  FakeProviderServer server;
  server.route("POST", "/v1/messages", {FakeReply::json(429, {{"n", 1}}), FakeReply::sse(anthropic_text_reply("hi"))});
  server.route("GET", "/v1/models", {FakeReply::json(200, {{"data", base::Json::array()}})});
  server.route("GET", "/v1/models/special", {FakeReply::text(418, "teapot")});
  auto c = client(server);

  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i)
    statuses.push_back(c.Post("/v1/messages?beta=true", R"({"a":1})", "application/json")->status);
  EXPECT_EQ(statuses, (std::vector<int>{429, 200, 200}));
  EXPECT_EQ(c.Get("/v1/models?limit=5")->status, 200);
  EXPECT_EQ(c.Get("/v1/models/special/x")->status, 418);  // the longer prefix wins
  EXPECT_EQ(c.Get("/v1/messages")->status, 404);          // the method is part of the route

  auto posts = server.seen("POST", "/v1/messages");
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0].json["a"], 1);
  EXPECT_EQ(posts[0].params.find("beta")->second, "true");
  EXPECT_EQ(server.count("GET", "/v1/models"), 2u);
  EXPECT_EQ(server.count("", "/"), 6u);
  EXPECT_EQ(c.Post("/v1/messages", "{}", "application/json")->body, anthropic_text_reply("hi"));
}

TEST(FakeProviderServer, SendsHeadersPausesAndHookNumbers) {
  FakeProviderServer server;
  server.route("POST", "/s", {FakeReply::sse_chunks({"data: 1\n\n", "data: 2\n\n"}, 150ms).header("retry-after", "3")});
  std::vector<int> numbers;
  server.on_call("POST", "/s", [&](int n) { numbers.push_back(n); });
  auto c = client(server);
  const auto start = std::chrono::steady_clock::now();
  auto res = c.Post("/s", "", "text/plain");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(res->body, "data: 1\n\ndata: 2\n\n");
  EXPECT_EQ(res->get_header_value("retry-after"), "3");
  c.Post("/s", "", "text/plain");
  EXPECT_EQ(numbers, (std::vector<int>{1, 2}));
}

TEST(FakeProviderServer, CutEndsTheBodyAndHoldWaitsForRelease) {
  FakeProviderServer server;
  server.route("GET", "/cut", {FakeReply::sse("data: part").cut()});
  server.route("POST", "/hold", {FakeReply::sse("data: head\n\n").hold()});
  auto c = client(server);
  std::string got;
  auto cut = c.Get("/cut", [&](const char* data, std::size_t n) { return got.append(data, n), true; });
  EXPECT_FALSE(cut);
  EXPECT_EQ(got, "data: part");

  std::thread releaser([&] {
    server.holding().wait();
    server.release();
  });
  auto held = client(server).Post("/hold", "", "text/plain");
  releaser.join();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->body, "data: head\n\n");
}

TEST(FakeProviderServer, ServesOverTls) {
  TestPki pki;
  if (!pki.made()) GTEST_SKIP() << "openssl is not available";
  FakeProviderServer server(pki);
  server.route("GET", "/", {FakeReply::sse(gemini_text_reply("hi"))});
  ASSERT_TRUE(server.origin().starts_with("https://"));
  httplib::Client c(server.origin());
  c.set_ca_cert_path(pki.file("ca.pem").c_str());
  auto res = c.Get("/v1beta/models");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, gemini_text_reply("hi"));
}

}  // namespace
}  // namespace nuvex::fakes
