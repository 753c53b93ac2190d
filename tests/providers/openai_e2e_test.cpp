// One conversation through the whole client stack: provider, API client,
// session header, TLS with a private CA, and the HTTP transport.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/openai_sse.hpp"
#include "fakes/recording_server.hpp"
#include "fakes/test_pki.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "providers/hosted.hpp"
#include "providers/openai.hpp"

namespace nuvex::providers {
namespace {

using fakes::chat_event;
using fakes::kChatEnd;
using fakes::kResponsesEnd;
using fakes::kResponsesStart;
using fakes::responses_delta;
using fakes::responses_event;

using namespace std::chrono_literals;
using conversation::Message;
using provider_types::ModelConfig;
using provider_types::TlsConfig;

std::vector<Message> conversation() {
  return {Message::user().with_text("What is 2+2?"), Message::assistant().with_text("4"),
          Message::user().with_text("And 3+3?")};
}

std::vector<mcp::Tool> tools() {
  mcp::Tool add;
  add.name = "add";
  add.description = "Adds two numbers";
  add.input_schema = base::Json::parse(R"({"type":"object","properties":{"a":{"type":"number"}}})");
  return {add};
}

ModelConfig config(std::string model) {
  ModelConfig c(std::move(model));
  c.temperature = 0.5f;
  c.max_tokens = 200;
  c.request_params.emplace(
      base::Json({{"thinking_effort", "high"}}).get_ref<const base::Json::object_t&>());
  return c;
}

std::vector<std::string> keys_of(const base::Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The "role" of each item of a list of messages or input items.
std::vector<std::string> roles_of(const base::Json& list) {
  std::vector<std::string> roles;
  for (const auto& item : list) roles.push_back(item.value("role", "<none>"));
  return roles;
}

// Bearer "sk-test", the session header hook, and `tls` for the connection.
ApiClient session_client(const std::string& base_url, std::optional<TlsConfig> tls) {
  auto client = ApiClient::new_with_tls(base_url, {AuthMethod::BearerToken{"sk-test"}}, std::move(tls)).value();
  return std::move(client).with_request_builder(session_id_hook(session_context::session_id_request_builder()));
}

class OpenAiOverTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new fakes::TestPki();
    ASSERT_TRUE(pki_->made());
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  static fakes::TestPki* pki_;
};
fakes::TestPki* OpenAiOverTls::pki_ = nullptr;

TEST_F(OpenAiOverTls, OneConversationStreamsThroughBothApisChunkByChunk) {
  struct Case {
    std::string model, path, first, rest;
    std::vector<std::string> body_keys;
    const char* history;  // the member holding the conversation
  };
  const std::vector<Case> cases = {
      {"gpt-4o", "/v1/chat/completions", chat_event("Hel"), chat_event("lo") + kChatEnd,
       {"model", "messages", "tools", "temperature", "max_tokens", "stream", "stream_options"}, "messages"},
      {"gpt-5", "/v1/responses", kResponsesStart + responses_delta("Hel"), responses_delta("lo") + kResponsesEnd,
       {"model", "input", "store", "reasoning", "tools", "max_output_tokens", "stream"}, "input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    std::mutex mu;
    std::vector<fakes::SeenRequest> seen;
    base::CancellationToken first_read;
    fakes::TlsLoopbackServer server(*pki_, false, [&](httplib::Server& s, const base::CancellationToken& stopping) {
      s.Post(".*", [&, stopping](const httplib::Request& req, httplib::Response& res) {
        {
          std::lock_guard lk(mu);
          seen.push_back(
              {req.method, req.path, req.headers, req.params, req.body, base::Json::parse(req.body), req.target});
        }
        // The rest waits until the client has read the first piece: text
        // that arrives before the reply ends proves streaming.
        res.set_chunked_content_provider("text/event-stream", [&, stopping](std::size_t, httplib::DataSink& sink) {
          sink.write(c.first.data(), c.first.size());
          fakes::wait_either(first_read, stopping);
          sink.write(c.rest.data(), c.rest.size());
          sink.done();
          return true;
        });
      });
    });
    auto provider =
        OpenAiProviderBuilder(session_client(server.origin(), TlsConfig{}.with_ca_cert(pki_->file("ca.pem")))).build();

    auto stream = session_context::with_session_id(
        "sess-e2e", [&] { return provider.stream(config(c.model), "be brief", conversation(), tools(), {}); });
    ASSERT_TRUE(stream.has_value()) << stream.error().display();
    std::vector<std::string> pieces;
    std::optional<conversation::ProviderUsage> usage;
    while (auto item = stream->next()) {
      ASSERT_TRUE(item->has_value()) << item->error().display();
      if ((*item)->first) {
        const std::string text = (*item)->first->as_concat_text();
        if (!text.empty()) pieces.push_back(text);
        first_read.cancel();
      }
      if ((*item)->second) usage = (*item)->second;
    }
    EXPECT_EQ(pieces, (std::vector<std::string>{"Hel", "lo"}));
    ASSERT_TRUE(usage.has_value());
    EXPECT_EQ(usage->usage.output_tokens, 2);

    std::lock_guard lk(mu);
    ASSERT_EQ(seen.size(), 1u);
    const auto& request = seen[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(request.header("agent-session-id"), "sess-e2e");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(keys_of(request.json), c.body_keys) << request.body;
    EXPECT_EQ(request.json["model"], c.model);
    EXPECT_EQ(request.json["stream"], true);
    EXPECT_EQ(roles_of(request.json[c.history]),
              (std::vector<std::string>{"system", "user", "assistant", "user"}))
        << request.body;
  }
}

// A stream whose server sends one piece of text, then stays silent until
// `released`, then writes keep-alive comments until a write fails, which is
// how it learns that the client hung up; `closed` is then set.
struct HangingServer {
  HangingServer()
      : server([this](const httplib::Request&, httplib::Response& res, const base::CancellationToken& stopping) {
          res.set_chunked_content_provider("text/event-stream", [this, stopping](std::size_t,
                                                                                 httplib::DataSink& sink) {
            const std::string first = chat_event("Hel");
            sink.write(first.data(), first.size());
            fakes::wait_either(released, stopping);
            constexpr std::string_view ping = ": keep-alive\n\n";
            while (!stopping.is_cancelled()) {
              if (!sink.is_writable() || !sink.write(ping.data(), ping.size())) {
                closed.set_value();
                return false;
              }
              std::this_thread::sleep_for(5ms);
            }
            return false;
          });
        }) {}

  base::CancellationToken released;
  std::promise<void> closed;
  fakes::RecordingServer server;
};

provider_types::MessageStream open_stream(const HangingServer& hanging, const base::CancellationToken& token) {
  auto client = ApiClient::new_with_tls(hanging.server.origin(), {AuthMethod::BearerToken{"sk-test"}}, std::nullopt);
  auto provider = OpenAiProviderBuilder(std::move(client).value()).build();
  auto stream = provider.stream(ModelConfig("gpt-4o"), "", conversation(), {}, token);
  EXPECT_TRUE(stream.has_value()) << stream.error().display();
  auto first = stream->next();
  EXPECT_TRUE(first && first->has_value() && (*first)->first && (*first)->first->as_concat_text() == "Hel");
  return std::move(stream).value();
}

// Waits for `read` without hanging the suite when it never ends.
template <class T>
bool ends(std::future<T>& read, const base::CancellationToken& fallback) {
  if (read.wait_for(10s) == std::future_status::ready) return true;
  fallback.cancel();
  return false;
}

TEST(OpenAiCancel, CancelledRequestStopsAWaitingReadAndClosesTheConnection) {
  HangingServer hanging;
  base::CancellationToken request;
  auto stream = open_stream(hanging, request);
  base::CancellationToken fallback;
  auto read = std::async(std::launch::async, [&] { return stream.next(fallback); });
  std::this_thread::sleep_for(50ms);  // lets the read block on the silent server
  request.cancel();
  ASSERT_TRUE(ends(read, fallback)) << "the read went on after the cancel";
  auto item = read.get();
  EXPECT_FALSE(item && item->has_value()) << "no data may follow a cancel";

  hanging.released.cancel();
  auto closed = hanging.closed.get_future();
  EXPECT_EQ(closed.wait_for(10s), std::future_status::ready) << "the server never saw the connection close";
}

TEST(OpenAiCancel, InterruptedReadThenDroppedStreamClosesTheConnection) {
  HangingServer hanging;
  auto closed = hanging.closed.get_future();
  {
    auto stream = open_stream(hanging, {});
    base::CancellationToken pull;
    auto read = std::async(std::launch::async, [&] { return stream.next(pull); });
    std::this_thread::sleep_for(50ms);
    pull.cancel();
    ASSERT_TRUE(ends(read, pull)) << "the read went on after the cancel";
    EXPECT_FALSE(read.get().has_value());
  }
  hanging.released.cancel();
  EXPECT_EQ(closed.wait_for(10s), std::future_status::ready) << "the server never saw the connection close";
}

}  // namespace
}  // namespace nuvex::providers
