#include "provider_types/session_context/session_context.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "base/task_pool.hpp"
#include "fakes/loopback_server.hpp"
#include "net/http_client.hpp"
#include "net/http_error.hpp"
#include "fakes/scoped_env.hpp"

namespace nuvex::session_context {
namespace {

using nuvex::testing::ScopedEnv;

using Ids = std::vector<std::optional<std::string>>;


std::vector<std::string> values_of(const net::HttpRequest& request, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : request.headers)
    if (n == name) out.push_back(v);
  return out;
}

net::HttpRequest request_with_stale_header() {
  return net::HttpRequest{.url = "http://127.0.0.1/",
                          .headers = {{"Agent-Session-Id", "stale"}, {"x-other", "kept"}, {"agent-session-id", "old"}}};
}

TEST(SessionContext, ScopesNestAndRestore) {
  EXPECT_EQ(current_session_id(), std::nullopt);
  std::vector<std::string> seen;
  auto record = [&] { seen.push_back(current_session_id().value_or("<none>")); };
  const int result = with_session_id("outer", [&] {
    record();
    with_session_id("inner", record);
    record();
    with_session_id(std::nullopt, record);
    record();
    return 7;
  });
  EXPECT_EQ(result, 7);
  EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner", "outer", "<none>", "outer"}));
  EXPECT_EQ(current_session_id(), std::nullopt);
}

TEST(SessionContext, SpawnedTasksStartWithoutTheId) {
  auto inherited = with_session_id("20250101_1", [] {
    return base::spawn([] { return current_session_id(); }).join();
  });
  EXPECT_EQ(inherited, std::nullopt);
}

TEST(SessionContext, WrappedStreamPullsEveryItemUnderItsId) {
  Ids seen_by_inner;
  int remaining = 3;
  base::Stream<int> inner([&](const base::CancellationToken&) -> std::optional<int> {
    seen_by_inner.push_back(current_session_id());
    if (remaining == 0) return std::nullopt;
    return remaining--;
  });
  auto wrapped = with_session_id_stream<int>("20250101_2", std::move(inner));

  EXPECT_EQ(wrapped.next(), 3);
  EXPECT_EQ(with_session_id("other", [&] { return wrapped.next(); }), 2);
  // The consumer may move to another thread between pulls.
  EXPECT_EQ(base::spawn([&] { return wrapped.next(); }).join(), 1);
  EXPECT_EQ(wrapped.next(), std::nullopt);
  EXPECT_EQ(seen_by_inner, (Ids(4, "20250101_2")));
  EXPECT_EQ(current_session_id(), std::nullopt);
}

TEST(SessionIdRequestHook, ReplacesTheHeaderWithTheCurrentId) {
  auto hook = session_id_request_builder();
  ASSERT_NE(hook, nullptr);
  EXPECT_EQ(hook->header_name(), "agent-session-id");

  auto inside = request_with_stale_header();
  ASSERT_TRUE(with_session_id("20250101_3", [&] { return hook->apply(inside); }));
  EXPECT_EQ(inside.headers,
            (net::Headers{{"x-other", "kept"}, {"agent-session-id", "20250101_3"}}));

  // Outside a scope, and in a scope without an id, the caller's value goes too.
  auto outside = request_with_stale_header();
  ASSERT_TRUE(hook->apply(outside));
  EXPECT_EQ(outside.headers, (net::Headers{{"x-other", "kept"}}));
  auto hidden = request_with_stale_header();
  ASSERT_TRUE(with_session_id("outer", [&] {
    return with_session_id(std::nullopt, [&] { return hook->apply(hidden); });
  }));
  EXPECT_EQ(hidden.headers, (net::Headers{{"x-other", "kept"}}));
}

TEST(SessionIdRequestHook, RefusesControlCharactersOnly) {
  auto hook = session_id_request_builder();
  for (std::string id : {std::string("a\nb"), std::string("a\rb"), std::string("a\x7f"), std::string("a\0b", 3)}) {
    net::HttpRequest request;
    auto r = with_session_id(id, [&] { return hook->apply(request); });
    ASSERT_FALSE(r);
    const auto* http = r.error().find<net::HttpError>();
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->kind, net::HttpError::Kind::Builder);
  }
  for (std::string id : {"tab\there", "caf\xc3\xa9", "plain id"}) {
    net::HttpRequest request;
    ASSERT_TRUE(with_session_id(id, [&] { return hook->apply(request); })) << id;
    EXPECT_EQ(values_of(request, "agent-session-id"), std::vector<std::string>{id});
  }
}

TEST(SessionIdRequestHook, HeaderOverrideNeedsAValidName) {
  auto custom = session_id_request_builder_with_header_override("X-Session");
  ASSERT_NE(custom, nullptr);
  EXPECT_EQ(custom->header_name(), "x-session");
  net::HttpRequest request{.headers = {{"X-SESSION", "stale"}}};
  ASSERT_TRUE(with_session_id("s1", [&] { return custom->apply(request); }));
  EXPECT_EQ(request.headers, (net::Headers{{"x-session", "s1"}}));

  auto fallback = session_id_request_builder_with_header_override(std::nullopt);
  ASSERT_NE(fallback, nullptr);
  EXPECT_EQ(fallback->header_name(), "agent-session-id");

  for (std::string_view bad : {"X Session", "", "x:session", "x-s\xc3\xa9ssion"})
    EXPECT_EQ(session_id_request_builder_with_header_override(bad), nullptr) << bad;
}

TEST(SessionIdRequestHook, HeaderReachesTheServer) {
  fakes::LoopbackServer server([](httplib::Server& s, const base::CancellationToken&) {
    s.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
      const auto count = req.get_header_value_count("agent-session-id");
      res.set_content(count == 0 ? "<none>" : fmt::format("{}:{}", count, req.get_header_value("agent-session-id")),
                      "text/plain");
    });
  });
  net::HttpClient client;
  auto hook = session_id_request_builder();
  auto send = [&] {
    net::HttpRequest request{.url = server.url("/echo"), .headers = {{"agent-session-id", "caller"}}};
    EXPECT_TRUE(hook->apply(request));
    auto response = client.send(request);
    EXPECT_TRUE(response) << response.error().full_message();
    return response ? response->body : std::string("<failed>");
  };
  EXPECT_EQ(with_session_id("20250101_3", send), "1:20250101_3");
  EXPECT_EQ(send(), "<none>");
}

TEST(SessionUser, FallsBackFromUserToLognameToUnknown) {
  struct Case {
    const char* user;
    const char* logname;
    std::string_view expected;
  };
  const Case cases[] = {
      {"alice", "bob", "alice"},
      {"", "bob", ""},
      {nullptr, "bob", "bob"},
      {"bad\xff", "bob", "bob"},
      {nullptr, nullptr, "unknown"},
  };
  for (const auto& c : cases) {
    ScopedEnv user("USER", c.user);
    ScopedEnv logname("LOGNAME", c.logname);
    EXPECT_EQ(session_user(), c.expected) << (c.user ? c.user : "<unset>");
  }
}

}  // namespace
}  // namespace nuvex::session_context
