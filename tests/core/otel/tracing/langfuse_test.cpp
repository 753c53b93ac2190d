// The tracing mirror's settings, its queue rules and its flush against a
// loopback ingestion endpoint: what each reply does to the queue and says in
// the log, the bound, the flush that leaves the queue open, the sender's
// periods and its flush at stop, and the secret key kept out of every text.

#include "core/otel/tracing/langfuse.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "base/base64.hpp"
#include "fakes/langfuse_server.hpp"

namespace nuvex::otel::tracing {
namespace {

constexpr const char* kPublic = "pk-lf-test";
constexpr const char* kSecret = "sk-lf-Zq8vW3rT9kPx";

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    if (auto it = vars.find(std::string(name)); it != vars.end()) return it->second;
    return std::nullopt;
  };
}

TEST(LangfuseSettingsTest, KeysAndBaseUrlComeFromTheFirstVariableSet) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::optional<std::string> base_url;  // nullopt: tracing off
  };
  const std::vector<Case> cases = {
      {"none", {}, std::nullopt},
      {"init keys only", {{"LANGFUSE_INIT_PROJECT_PUBLIC_KEY", "p"}, {"LANGFUSE_INIT_PROJECT_SECRET_KEY", "s"}},
       "http://localhost:3000"},
      {"empty public key beats the init key",
       {{"LANGFUSE_PUBLIC_KEY", ""}, {"LANGFUSE_INIT_PROJECT_PUBLIC_KEY", "p"}, {"LANGFUSE_SECRET_KEY", "s"}},
       std::nullopt},
      {"secret missing", {{"LANGFUSE_PUBLIC_KEY", "p"}}, std::nullopt},
      {"url before base url and host",
       {{"LANGFUSE_PUBLIC_KEY", "p"}, {"LANGFUSE_SECRET_KEY", "s"}, {"LANGFUSE_URL", "https://a/"},
        {"LANGFUSE_BASE_URL", "https://b/"}, {"LANGFUSE_HOST", "https://c/"}},
       "https://a/"},
      {"host last", {{"LANGFUSE_PUBLIC_KEY", "p"}, {"LANGFUSE_SECRET_KEY", "s"}, {"LANGFUSE_HOST", "https://c/"}},
       "https://c/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto settings = langfuse_settings(env_of(c.env));
    ASSERT_EQ(settings.has_value(), c.base_url.has_value());
    if (settings) {
      EXPECT_EQ(settings->base_url, *c.base_url);
    }
  }
}

TEST(LangfuseReplyTest, BothListsAreRequiredAndItemsNeedIdAndStatus) {
  auto ok = parse_ingestion_response(
      R"({"successes":[{"id":"a","status":201}],"errors":[{"id":"b","status":400,"error":{"x":1}}]})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->successes[0].status, 201);
  EXPECT_FALSE(ok->errors[0].message.has_value());
  EXPECT_EQ(*ok->errors[0].error, (base::Json{{"x", 1}}));
  for (const char* bad : {R"({"successes":[]})", R"({"successes":[],"errors":[{"id":"b"}]})",
                          R"({"successes":[{"id":"a","status":1.5}],"errors":[]})", "[]", "not json"})
    EXPECT_FALSE(parse_ingestion_response(bad)) << bad;
}

class LangfuseManagerTest : public ::testing::Test {
 protected:
  LangfuseBatchManager manager_for(std::string base_url, std::size_t bound = kMaxQueuedEvents) {
    return LangfuseBatchManager({kPublic, kSecret, std::move(base_url)}, bound);
  }

  fakes::LangfuseServer server{kPublic, kSecret};
  LangfuseBatchManager manager = manager_for(server.base_url());
};

TEST_F(LangfuseManagerTest, AFlushPostsTheQueueAsOneBatchWithBasicAuth) {
  ASSERT_TRUE(manager.send());
  EXPECT_TRUE(server.seen().empty());  // nothing queued, nothing sent

  manager.add_event("trace-create", {{"id", "t"}});
  manager.add_event("observation-create", {{"id", "o"}});
  ASSERT_TRUE(manager.send());
  EXPECT_TRUE(manager.is_empty());

  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Basic " + base::base64_encode(std::string(kPublic) + ":" + kSecret));
  const auto& batch = seen[0].json.at("batch");
  ASSERT_EQ(batch.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [key, _] : batch[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "timestamp", "type", "body"}));
  EXPECT_EQ(batch[0]["type"], "trace-create");
  EXPECT_EQ(batch[1]["body"]["id"], "o");
  EXPECT_NE(batch[0]["id"], batch[1]["id"]);
}

TEST_F(LangfuseManagerTest, TheBasePathIsResolvedAsARelativeLinkIs) {
  const std::pair<const char*, const char*> cases[] = {{"/langfuse/", "/langfuse/api/public/ingestion"},
                                                      {"/langfuse", "/api/public/ingestion"}};
  for (const auto& [path, expected] : cases) {
    auto m = manager_for(server.base_url() + std::string(path).substr(1));
    m.add_event("trace-create", {{"id", "t"}});
    (void)m.send();
    EXPECT_EQ(server.seen().back().path, expected);
  }
}

TEST_F(LangfuseManagerTest, EachReplyKeepsOrEmptiesTheQueueAndSaysWhy) {
  using Reply = fakes::LangfuseServer::Reply;
  struct Case {
    Reply reply;
    const char* error;  // start of the error text; empty: success
    bool kept;
  };
  const Case cases[] = {
      {Reply::AllSucceed, "", false},
      {Reply::FirstFails, "", false},
      {Reply::BothEmpty, "", true},
      {Reply::AllFail, "Langfuse ingestion failed for all items", true},
      {Reply::Unauthorized, "Langfuse API error: 401 Unauthorized: ", true},
      {Reply::ServerError, "Unexpected status code: 500 Internal Server Error: internal error", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    server.reply_with(c.reply);
    auto m = manager_for(server.base_url());
    m.add_event("trace-create", {{"id", "t"}});
    m.add_event("observation-create", {{"id", "o"}});
    base::log::Capture capture;
    const auto outcome = m.send();
    if (*c.error) {
      ASSERT_FALSE(outcome);
      EXPECT_TRUE(outcome.error().message().starts_with(c.error)) << outcome.error().message();
    } else {
      EXPECT_TRUE(outcome) << outcome.error().message();
    }
    EXPECT_EQ(m.queued(), c.kept ? 2u : 0u);
    const auto partial = std::count_if(capture.records().begin(), capture.records().end(), [](const auto& r) {
      return r.message == "Partial failure in batch ingestion";
    });
    EXPECT_EQ(partial, c.reply == Reply::FirstFails ? 1 : c.reply == Reply::AllFail ? 2 : 0);
  }
}

TEST_F(LangfuseManagerTest, APartialFailureIsLoggedWithTheItemsDetails) {
  server.reply_with(fakes::LangfuseServer::Reply::FirstFails);
  manager.add_event("trace-create", {{"id", "t"}});
  manager.add_event("observation-create", {{"id", "o"}});
  base::log::Capture capture;
  ASSERT_TRUE(manager.send());
  ASSERT_EQ(capture.records().size(), 1u);
  const auto& r = capture.records()[0];
  EXPECT_EQ(r.level, base::log::Level::Error);
  const std::string first_id = server.batches()[0]["batch"][0]["id"];
  EXPECT_EQ(r.fields, (std::vector<std::pair<std::string, std::string>>{
                          {"id", first_id}, {"status", "400"}, {"message", "Invalid request data"}, {"error", "\"bad\""}}));
}

TEST_F(LangfuseManagerTest, AFailedBatchGoesBackInFrontOfEventsQueuedWhileItWasSent) {
  server.reply_with(fakes::LangfuseServer::Reply::ServerError);
  manager.add_event("trace-create", {{"id", "first"}});
  server.hold_next();
  std::thread flush([&] { (void)manager.send(); });
  server.wait_until_held();
  // The queue is open while the request is out.
  manager.add_event("observation-create", {{"id", "second"}});
  server.release();
  flush.join();

  server.reply_with(fakes::LangfuseServer::Reply::AllSucceed);
  ASSERT_TRUE(manager.send());
  const auto batches = server.batches();
  ASSERT_EQ(batches.size(), 2u);
  ASSERT_EQ(batches[0]["batch"].size(), 1u);
  ASSERT_EQ(batches[1]["batch"].size(), 2u);
  // The same event, with its id, goes again before the newer one.
  EXPECT_EQ(batches[1]["batch"][0], batches[0]["batch"][0]);
  EXPECT_EQ(batches[1]["batch"][1]["body"]["id"], "second");
}

TEST_F(LangfuseManagerTest, TheQueueKeepsTheNewestEventsAndWarnsOnceWithTheCount) {
  auto m = manager_for(server.base_url(), 3);
  for (int i = 0; i < 5; ++i) m.add_event("span-update", {{"id", std::to_string(i)}});
  EXPECT_EQ(m.queued(), 3u);
  {
    base::log::Capture capture;
    report_flush(m, {});
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].level, base::log::Level::Warn);
    const auto& fields = capture.records()[0].fields;
    EXPECT_NE(std::find(fields.begin(), fields.end(), std::pair<std::string, std::string>{"dropped", "2"}),
              fields.end());
  }
  {
    base::log::Capture capture;
    report_flush(m, {});
    EXPECT_TRUE(capture.records().empty());  // counted once
  }
  ASSERT_TRUE(m.send());
  const auto batch = server.batches().back()["batch"];
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0]["body"]["id"], "2");

  // A batch put back after a failure counts against the bound too.
  server.reply_with(fakes::LangfuseServer::Reply::ServerError);
  for (int i = 0; i < 3; ++i) m.add_event("span-update", {{"id", std::to_string(i)}});
  server.hold_next();
  std::thread flush([&] { (void)m.send(); });
  server.wait_until_held();
  m.add_event("span-update", {{"id", "late"}});
  server.release();
  flush.join();
  EXPECT_EQ(m.queued(), 3u);
  EXPECT_EQ(m.take_dropped(), 1u);
}

// The sender posts on its own, period after period, not only when it is
// stopped: a refused batch goes again with the same events, and an event
// queued later goes at a later period.
TEST_F(LangfuseManagerTest, TheSenderPostsEveryPeriodAndARefusedBatchGoesAgain) {
  auto shared = std::make_shared<LangfuseBatchManager>(LangfuseSettings{kPublic, kSecret, server.base_url()});
  server.reply_next(fakes::LangfuseServer::Reply::ServerError);
  shared->add_event("trace-create", {{"id", "t"}});
  LangfuseSender sender(shared, std::chrono::milliseconds(20));
  ASSERT_TRUE(server.wait_for_batches(2));
  // The second request is out: what comes now waits for the next period.
  shared->add_event("observation-create", {{"id", "o"}});
  ASSERT_TRUE(server.wait_for_batches(3));
  sender.stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));

  const auto batches = server.batches();
  ASSERT_EQ(batches[0]["batch"].size(), 1u);
  EXPECT_EQ(batches[1]["batch"], batches[0]["batch"]);
  ASSERT_EQ(batches[2]["batch"].size(), 1u);
  EXPECT_EQ(batches[2]["batch"][0]["body"]["id"], "o");
}

TEST_F(LangfuseManagerTest, StoppingTheSenderFlushesWhatIsQueued) {
  auto shared = std::make_shared<LangfuseBatchManager>(LangfuseSettings{kPublic, kSecret, server.base_url()});
  LangfuseSender sender(shared, std::chrono::hours(1));
  shared->add_event("trace-create", {{"id", "t"}});
  sender.stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  EXPECT_EQ(server.batches().size(), 1u);
  EXPECT_TRUE(shared->is_empty());
}

TEST_F(LangfuseManagerTest, TheSecretKeyIsInNoErrorTextNorLogLine) {
  const std::string credentials = base::base64_encode(std::string(kPublic) + ":" + kSecret);
  // The fake echoes the Authorization header in its 401 body.
  server.reply_with(fakes::LangfuseServer::Reply::Unauthorized);
  std::vector<std::string> texts;
  for (const std::string& base : {server.base_url(), std::string("http://127.0.0.1:1/"),
                                 std::string("http://example.invalid/"), std::string("not a url ") + kSecret}) {
    auto m = manager_for(base);
    m.add_event("trace-create", {{"id", "t"}});
    base::log::Capture capture;
    const auto outcome = m.send();
    ASSERT_FALSE(outcome) << base;
    report_flush(m, outcome);
    texts.push_back(outcome.error().full_message());
    for (const auto& r : capture.records()) {
      texts.push_back(r.message);
      for (const auto& [k, v] : r.fields) texts.push_back(v);
    }
  }
  EXPECT_NE(texts[0].find("[REDACTED]"), std::string::npos) << texts[0];
  for (const auto& text : texts) {
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
    EXPECT_EQ(text.find(credentials), std::string::npos) << text;
  }
}

// The keys travel in every request, so plain http is refused unless the
// service is on this machine; the refusal says so and nothing is sent.
TEST_F(LangfuseManagerTest, PlainHttpGoesOnlyToALoopbackHost) {
  auto m = manager_for("http://example.invalid/");
  m.add_event("trace-create", {{"id", "t"}});
  const auto outcome = m.send();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "Langfuse URL must be an https URL (plain http only for a loopback host)");
  EXPECT_FALSE(m.is_empty());
}

}  // namespace
}  // namespace nuvex::otel::tracing
