#include "provider_types/request_log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "fakes/memory_request_logger.hpp"

namespace nuvex::provider_types {
namespace {

using conversation::Message;
using fakes::MemoryRequestLogger;

// The logger slot lives for the whole process, so every test shares one
// logger. Installing it is itself under test (the first test below); later
// tests only make sure it is in place.
std::shared_ptr<MemoryRequestLogger> shared_logger() {
  static auto logger = std::make_shared<MemoryRequestLogger>();
  return logger;
}

MemoryRequestLogger& installed_logger() {
  static const bool installed = [] {
    (void)request_log::install_logger(shared_logger());
    return true;
  }();
  (void)installed;
  return *shared_logger();
}

class DesktopOnlyMode {
 public:
  explicit DesktopOnlyMode(const char* value) { ::setenv("VELMORA_VODEVER_ONLY", value, 1); }
  ~DesktopOnlyMode() { ::unsetenv("VELMORA_VODEVER_ONLY"); }
  DesktopOnlyMode(const DesktopOnlyMode&) = delete;
  DesktopOnlyMode& operator=(const DesktopOnlyMode&) = delete;
};

class RequestLog : public ::testing::Test {
 protected:
  void SetUp() override {
    logger().fail_start(std::nullopt);
    logger().fail_write(std::nullopt);
  }
  static MemoryRequestLogger& logger() { return installed_logger(); }

  static request_log::Handle start(const Json& payload = Json::object()) {
    auto handle = request_log::start_log(ModelConfig("gpt-4o"), payload);
    EXPECT_TRUE(handle.has_value());
    return handle ? std::move(*handle) : nullptr;
  }
  static std::vector<std::string> last_records() { return logger().entries().back().records; }
};

// Must stay the first test of the binary that touches the slot.
TEST(RequestLogInstall, OneLoggerWinsAndStaysInPlace) {
  auto before = request_log::start_log(ModelConfig("m"), Json::object());
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(*before, nullptr);

  std::atomic<int> won{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> installers;
  for (int i = 0; i < 4; ++i)
    installers.emplace_back([&] { (request_log::install_logger(shared_logger()) ? won : refused)++; });
  for (auto& t : installers) t.join();
  EXPECT_EQ(won, 1);
  EXPECT_EQ(refused, 3);

  auto other = std::make_shared<MemoryRequestLogger>();
  auto second = request_log::install_logger(other);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().display(), "request logger is already installed");
  EXPECT_EQ(second.error().debug(), "LoggerAlreadyInstalled");

  auto handle = request_log::start_log(ModelConfig("m"), Json::object());
  ASSERT_TRUE(handle.has_value() && *handle);
  EXPECT_TRUE(other->entries().empty());
  EXPECT_FALSE(shared_logger()->entries().empty());
}

TEST_F(RequestLog, WritesTheRecordsOfOneEntryInCallOrder) {
  Message reply = Message::assistant().with_id("msg_1").with_text("Hi");
  reply.created = 1700000000;
  conversation::Usage usage;
  usage.input_tokens = 10;
  usage.output_tokens = 2;
  {
    auto handle = start(Json::parse(R"({"z":1,"messages":[{"role":"user"}],"a":null})"));
    ASSERT_TRUE(request_log::write(handle, reply, std::nullopt).has_value());
    ASSERT_TRUE(request_log::write(handle, Json::parse(R"({"raw":true})"), usage).has_value());
    ASSERT_TRUE(request_log::write(handle, std::nullopt, std::nullopt).has_value());
    ASSERT_TRUE(request_log::error(handle, ProviderError::rate_limit_exceeded("try later", std::chrono::seconds(7)))
                    .has_value());
    ASSERT_TRUE(request_log::error(handle, "tool \"x\" failed").has_value());
    EXPECT_TRUE(logger().entries().back().open);
  }
  EXPECT_FALSE(logger().entries().back().open);

  EXPECT_EQ(last_records(),
            (std::vector<std::string>{
                R"({"model_config":{"model_name":"gpt-4o","temperature":null,"max_tokens":null,"toolshim":false,)"
                R"("toolshim_model":null},"input":{"z":1,"messages":[{"role":"user"}],"a":null}})",
                R"({"data":{"id":"msg_1","role":"assistant","created":1700000000,"content":[{"type":"text","text":"Hi"}],)"
                R"("metadata":{"userVisible":true,"agentVisible":true}},"usage":null})",
                R"({"data":{"raw":true},"usage":{"input_tokens":10,"output_tokens":2,"total_tokens":null,)"
                R"("cache_read_input_tokens":null,"cache_write_input_tokens":null}})",
                R"({"data":null,"usage":null})",
                R"({"error":"Rate limit exceeded: try later"})",
                R"({"error":"tool \"x\" failed"})",
            }));
}

TEST_F(RequestLog, DesktopOnlyModeLogsNothing) {
  const auto entries_before = logger().entries().size();
  {
    DesktopOnlyMode mode("1");
    auto handle = request_log::start_log(ModelConfig("m"), Json::object());
    ASSERT_TRUE(handle.has_value());
    EXPECT_EQ(*handle, nullptr);
    EXPECT_TRUE(request_log::write(*handle, Json(1), std::nullopt).has_value());
    EXPECT_TRUE(request_log::error(*handle, "ignored").has_value());
  }
  EXPECT_EQ(logger().entries().size(), entries_before);

  // Only exactly "1" switches the log off.
  DesktopOnlyMode other("true");
  EXPECT_NE(start(), nullptr);
  EXPECT_EQ(logger().entries().size(), entries_before + 1);
}

TEST_F(RequestLog, LoggerFailuresBecomeLoggerErrors) {
  logger().fail_start("disk full");
  auto refused = request_log::start_log(ModelConfig("m"), Json::object());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), LogError::logger_error("disk full"));
  EXPECT_EQ(refused.error().display(), "disk full");
  EXPECT_EQ(refused.error().debug(), R"(LoggerError("disk full"))");
  EXPECT_EQ(refused.error().to_provider_error().display(), "Execution error: disk full");

  // A failed opening record releases the new entry.
  logger().fail_start(std::nullopt);
  logger().fail_write("read-only");
  auto unwritten = request_log::start_log(ModelConfig("m"), Json::object());
  ASSERT_FALSE(unwritten.has_value());
  EXPECT_EQ(unwritten.error(), LogError::logger_error("read-only"));
  EXPECT_FALSE(logger().entries().back().open);

  // Earlier records of an entry stay when a later write fails.
  logger().fail_write(std::nullopt);
  auto handle = start();
  logger().fail_write("gone");
  EXPECT_EQ(request_log::write(handle, Json(1), std::nullopt), std::unexpected(LogError::logger_error("gone")));
  EXPECT_EQ(request_log::error(handle, "x"), std::unexpected(LogError::logger_error("gone")));
  EXPECT_EQ(last_records().size(), 1u);
}

TEST_F(RequestLog, TextThatIsNotUtf8CannotBeSerialized) {
  EXPECT_EQ(request_log::serialize(Json::parse(R"({"b":[1,2.5,"x"],"a":{}})")), R"({"b":[1,2.5,"x"],"a":{}})");

  auto bad = request_log::serialize(Json(std::string("caf\xE9")));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), LogError::Kind::SerializeError);
  EXPECT_TRUE(bad.error().display().starts_with("serialize error: ")) << bad.error().display();
  EXPECT_TRUE(bad.error().debug().starts_with("SerializeError(\"")) << bad.error().debug();
  EXPECT_TRUE(bad.error().to_provider_error().display().starts_with("Execution error: serialize error: "));

  auto handle = start();
  auto failed = request_log::error(handle, std::string_view("caf\xE9"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), LogError::Kind::SerializeError);
  EXPECT_EQ(last_records().size(), 1u);
}

// The text a provider sends is the one its log entry holds, and with no
// entry kept it is still the payload's (lenient) compact text.
TEST_F(RequestLog, StartingWithTheTextHandsBackThePayloadAsLogged) {
  const Json payload = Json::parse(R"({"model":"m","messages":[{"role":"user","content":"h\u00e9"}],"stream":true})");
  auto started = request_log::start_log_with_text(ModelConfig("gpt-4o"), payload);
  ASSERT_TRUE(started.has_value());
  ASSERT_NE(started->handle, nullptr);
  EXPECT_EQ(started->text, base::to_compact(payload));
  const std::string opening = last_records().front();
  EXPECT_TRUE(opening.ends_with(",\"input\":" + started->text + "}")) << opening;

  const Json not_utf8(std::string("caf\xE9"));
  auto refused = request_log::start_log_with_text(ModelConfig("m"), not_utf8);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), LogError::Kind::SerializeError);

  DesktopOnlyMode mode("1");
  auto unlogged = request_log::start_log_with_text(ModelConfig("m"), not_utf8);
  ASSERT_TRUE(unlogged.has_value());
  EXPECT_EQ(unlogged->handle, nullptr);
  EXPECT_EQ(unlogged->text, base::to_compact(not_utf8));
}

}  // namespace
}  // namespace nuvex::provider_types
