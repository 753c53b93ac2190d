#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "fakes/loopback_server.hpp"
#include "net/http_client.hpp"

namespace nuvex::net {
namespace {

// The rule sees the numeric address of each connection, redirect hops
// included, and its refusal is the request's error.
TEST(HttpClientConnectRuleTest, JudgesTheAddressOfEveryConnection) {
  fakes::LoopbackServer server([&](httplib::Server& s, const base::CancellationToken&) {
    s.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("fine", "text/plain"); });
    s.Get("/away", [&](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(fmt::format("http://127.0.0.3:{}/ok", server.port()), 302);
    });
  });
  std::mutex mu;
  std::vector<std::string> asked;
  const HttpClient client(HttpClientOptions{
      .connect_rule = [&](const std::string& address) -> std::optional<std::string> {
        std::lock_guard lock(mu);
        asked.push_back(address);
        if (address == "127.0.0.1") return std::nullopt;
        return "no connections to " + address;
      }});

  auto ok = client.send({.url = server.url("/ok")});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->body, "fine");

  auto refused = client.send({.url = server.url("/away")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no connections to 127.0.0.3");
  const HttpError* error = refused.error().find<HttpError>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->kind, HttpError::Kind::Request);
  EXPECT_TRUE(error->connect);

  std::lock_guard lock(mu);
  // Connections to the server (one, or two when the first was not reused),
  // then the redirect's target.
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked.back(), "127.0.0.3");
  for (std::size_t i = 0; i + 1 < asked.size(); ++i) EXPECT_EQ(asked[i], "127.0.0.1");
}

}  // namespace
}  // namespace nuvex::net
