// The Snowflake Cortex provider against a loopback account over TLS: host
// normalisation, the folding of streamed events into one reply, the errors
// a 2xx body can carry, and the request it sends.

#include "providers/snowflake.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_provider_server.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/test_pki.hpp"

namespace nuvex::providers {
namespace {

using base::Json;
using conversation::Message;
using fakes::FakeProviderServer;
using fakes::FakeReply;
using provider_types::ModelConfig;
using testing::ScopedEnv;

constexpr const char* kPath = "/api/v2/cortex/inference:complete";

std::string event(const Json& delta) { return "data: " + Json{{"choices", Json::array({{{"delta", delta}}})}}.dump() + "\n\n"; }
Json text_item(std::string_view text) { return {{"type", "text"}, {"text", text}}; }
Json tool_item(Json fields) {
  fields["type"] = "tool_use";
  return fields;
}
std::string pieces(const std::vector<Json>& items) { return event({{"content_list", items}}); }

TEST(SnowflakeHost, EveryHostNameOutsideTheDomainGetsItAndOnlyHttpsPasses) {
  struct Case {
    const char* host;
    const char* expected;  // null: refused
  };
  const std::vector<Case> cases = {
      {"MyOrg-Acct1", "https://myorg-acct1.snowflakecomputing.com"},
      {"acct.us-east-1", "https://acct.us-east-1.snowflakecomputing.com"},
      {"https://acct", "https://acct.snowflakecomputing.com"},
      {"https://Acct.us-east-1.aws:443/", "https://acct.us-east-1.aws.snowflakecomputing.com:443/"},
      {"localhost:8443", "https://localhost.snowflakecomputing.com:8443"},
      // Only a whole last part of the name counts as the domain.
      {"acctsnowflakecomputing.com", "https://acctsnowflakecomputing.com.snowflakecomputing.com"},
      {"acct.snowflakecomputing.com", "https://acct.snowflakecomputing.com"},
      {"https://Acct.snowflakecomputing.com/", "https://acct.snowflakecomputing.com/"},
      {"acct.privatelink.snowflakecomputing.com", "https://acct.privatelink.snowflakecomputing.com"},
      {"http://acct", nullptr},
      {"http://acct.snowflakecomputing.com", nullptr},
  };
  for (const auto& c : cases) {
    auto got = snowflake::normalize_host(c.host, "snowflakecomputing.com");
    if (c.expected) {
      ASSERT_TRUE(got) << c.host << ": " << got.error().message();
      EXPECT_EQ(*got, c.expected) << c.host;
    } else {
      ASSERT_FALSE(got) << c.host;
      EXPECT_EQ(got.error().message(), "Snowflake host must use HTTPS") << c.host;
    }
  }
}

TEST(SnowflakeFolding, TextPiecesAndToolCallsFoldIntoOneReply) {
  struct Case {
    const char* what;
    std::string body;
    Json content_list;
  };
  const std::string two_calls =
      pieces({tool_item({{"tool_use_id", "t1"}, {"name", "read"}, {"input", "{\"pa"}})}) +
      pieces({tool_item({{"input", "th\":\"a\"}"}})}) +
      pieces({tool_item({{"tool_use_id", "t2"}, {"name", "list"}, {"input", ""}})}) +
      pieces({tool_item({{"tool_use_id", "t2"}, {"input", "{}"}})});
  const std::vector<Case> cases = {
      {"text in pieces", pieces({text_item("Hel")}) + pieces({text_item("lo")}), Json::array({text_item("Hello")})},
      {"content when the list is empty", event({{"content_list", Json::array()}, {"content", "Hi"}}),
       Json::array({text_item("Hi")})},
      {"an item's text wins over content", event({{"content_list", {text_item("A")}}, {"content", "B"}}),
       Json::array({text_item("A")})},
      {"one call per id, pieces without an id continue the last", two_calls,
       Json::array({{{"type", "tool_use"}, {"tool_use_id", "t1"}, {"name", "read"}, {"input", {{"path", "a"}}}},
                    {{"type", "tool_use"}, {"tool_use_id", "t2"}, {"name", "list"}, {"input", Json::object()}}})},
      {"input that is no JSON", pieces({tool_item({{"tool_use_id", "t"}, {"name", "n"}, {"input", "{oops"}})}),
       Json::array({{{"type", "tool_use"}, {"tool_use_id", "t"}, {"name", "n"}, {"input", {{"raw_input", "{oops"}}}}})},
      {"an id without a name", pieces({tool_item({{"tool_use_id", "t"}})}), Json::array({text_item("")})},
      {"data: without its space, events, comments and [DONE]",
       "data:" + Json{{"choices", Json::array({{{"delta", {{"content", "x"}}}}})}}.dump() +
           "\nevent: message\n: note\r\ndata: [DONE]\n",
       Json::array({text_item("")})},
      {"crlf lines", "data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\r\n\r\n", Json::array({text_item("ok")})},
  };
  for (const auto& c : cases) {
    const Json folded = snowflake::fold_events(c.body);
    EXPECT_EQ(folded["role"], "assistant") << c.what;
    EXPECT_EQ(folded["content_list"], c.content_list) << c.what;
  }
}

class SnowflakeTest : public fakes::SettingsRootTest {
 protected:
  SnowflakeTest() : SettingsRootTest({"SNOWFLAKE_HOST", "SNOWFLAKE_TOKEN", "SNOWFLAKE_ACCOUNT_DOMAIN"}) {}

  static void SetUpTestSuite() {
    pki_ = new fakes::TestPki();
    ASSERT_TRUE(pki_->made());
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  std::shared_ptr<SnowflakeProvider> provider() {
    auto made = SnowflakeProvider::create(server->origin(), "sf-token",
                                          provider_types::TlsConfig{}.with_ca_cert(pki_->file("ca.pem")), nullptr);
    EXPECT_TRUE(made) << made.error().full_message();
    return *made;
  }

  provider_types::ProviderResult<Message> complete(const SnowflakeProvider& p) {
    auto stream = p.stream(ModelConfig("claude-sonnet-4-5"), "sys", {Message::user().with_text("hi")}, {}, {});
    if (!stream) return std::unexpected(stream.error());
    auto item = stream->next();
    EXPECT_TRUE(item);
    if (!*item) return std::unexpected(item->error());
    EXPECT_FALSE(stream->next()) << "one item only";
    return *(*item)->first;
  }

  static fakes::TestPki* pki_;
  ScopedEnv skip_backoff{"NUVEX_PROVIDER_SKIP_BACKOFF", "true"};
  // The loopback account stands where the accounts' domain would be.
  ScopedEnv domain{"SNOWFLAKE_ACCOUNT_DOMAIN", "127.0.0.1"};
  std::unique_ptr<FakeProviderServer> server = std::make_unique<FakeProviderServer>(*pki_);
};
fakes::TestPki* SnowflakeTest::pki_ = nullptr;

TEST_F(SnowflakeTest, PostsTheBodyWithItsHeadersAndFoldsTheStream) {
  server->route("POST", kPath,
                {FakeReply::sse(pieces({text_item("Hel")}) + pieces({text_item("lo")}) +
                                pieces({tool_item({{"tool_use_id", "t1"}, {"name", "shell"}, {"input", "{\"c"}})}) +
                                pieces({tool_item({{"input", "md\":\"ls\"}"}})}))});
  auto p = provider();
  auto message = complete(*p);
  ASSERT_TRUE(message) << message.error().display();
  EXPECT_EQ(message->as_concat_text(), "Hello");
  int calls = 0;
  for (const auto& block : message->content) {
    if (const auto* request = block.as<conversation::ToolRequest>()) {
      ++calls;
      EXPECT_EQ(request->id, "t1");
    }
  }
  EXPECT_EQ(calls, 1);
  auto seen = server->seen("POST", kPath);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer sf-token");
  EXPECT_EQ(seen[0].header("User-Agent"), "nuvex");
  EXPECT_EQ(seen[0].json["model"], "claude-sonnet-4-5");
  EXPECT_EQ(p->fetch_supported_models({})->size(), 6u);
}

TEST_F(SnowflakeTest, ErrorsOfTheReply) {
  struct Case {
    const char* what;
    std::vector<FakeReply> replies;
    std::string error;  // empty: succeeds
    std::size_t requests;
  };
  // A refusal in a 2xx body is a failed request, which the default policy
  // tries three times more.
  const std::vector<Case> cases = {
      {"a 2xx body with a code", {FakeReply::json(200, {{"code", "390303"}, {"message", "Invalid token"}})},
       "Request failed: 390303 - Invalid token", 4},
      {"a numeric code", {FakeReply::json(200, {{"code", 5}})}, "Request failed: Unknown code - Unknown message", 4},
      // The retry loop cannot refresh a fixed token, so one request only.
      {"401", {FakeReply::json(401, {{"message", "bad token"}})}, "Authentication error", 1},
      // A reply cut short is a network failure, tried again.
      {"a body cut short", {FakeReply::sse(pieces({text_item("Hel")})).cut(), FakeReply::sse(pieces({text_item("ok")}))},
       "", 2},
      {"no usable event", {FakeReply::sse(": nothing\n\n")}, "", 1},
      {"a stream past 16 MiB", {FakeReply::sse(std::string((16u << 20) + 1, '\n'))},
       "Request failed: Provider response body exceeds the 16777216 byte limit", 4},
  };
  for (const auto& c : cases) {
    server = std::make_unique<FakeProviderServer>(*pki_);
    server->route("POST", kPath, c.replies);
    auto message = complete(*provider());
    if (c.error.empty()) {
      EXPECT_TRUE(message) << c.what << ": " << message.error().display();
    } else {
      ASSERT_FALSE(message) << c.what;
      EXPECT_TRUE(message.error().display().starts_with(c.error)) << c.what << ": " << message.error().display();
    }
    EXPECT_EQ(server->count("POST", kPath), c.requests) << c.what;
  }
}

TEST_F(SnowflakeTest, CreationReadsBothKeysAndRefusesPlainHttp) {
  auto missing = SnowflakeProviderDef::from_env({}, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Configuration value not found: Did not find SNOWFLAKE_HOST in either config file or keyring");
  ScopedEnv host("SNOWFLAKE_HOST", "http://acct.snowflakecomputing.com");
  ScopedEnv token("SNOWFLAKE_TOKEN", "t");
  auto plain = SnowflakeProviderDef::from_env({}, std::nullopt);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "Snowflake host must use HTTPS");
}

}  // namespace
}  // namespace nuvex::providers
