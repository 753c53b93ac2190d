#include "providers/openai_compatible.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "fakes/memory_request_logger.hpp"
#include "fakes/recording_server.hpp"
#include "fakes/scoped_env.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "providers/hosted.hpp"
#include "providers/openai.hpp"

namespace nuvex::providers {
namespace {

using Recorder = fakes::RecordingServer;
using Seen = fakes::SeenRequest;

using conversation::Message;
using provider_types::ModelConfig;
using provider_types::ProviderError;

ApiClient session_client(const std::string& base_url) {
  auto client = ApiClient::new_with_tls(base_url, {AuthMethod::BearerToken{"sk-test"}}, std::nullopt).value();
  return std::move(client).with_request_builder(session_id_hook(session_context::session_id_request_builder()));
}

std::string sse(std::string_view content) {
  return fmt::format(R"(data: {{"id":"c1","model":"m1","choices":[{{"index":0,"delta":{{"content":"{}"}}}}]}})",
                     content) +
         "\n\n";
}

const std::string kUsageEvent =
    R"(data: {"id":"c1","model":"m1","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})"
    "\n\ndata: [DONE]\n\n";

std::vector<Message> hello() { return {Message::user().with_text("hi")}; }

std::string text_of(const provider_types::MessageStreamItem& item) {
  return item.has_value() && item->first ? item->first->as_concat_text() : "<none>";
}

TEST(OpenAiCompatible, StreamsPiecesAsTheyArriveWithHeadersAndBody) {
  base::CancellationToken first_seen;
  Recorder server([&first_seen](const httplib::Request&, httplib::Response& res, const base::CancellationToken& stop) {
    res.set_chunked_content_provider("text/event-stream", [&first_seen, stop](std::size_t, httplib::DataSink& sink) {
      const auto first = sse("Hel");
      sink.write(first.data(), first.size());
      // The rest waits until the client has shown the first piece.
      fakes::wait_either(first_seen, stop);
      const auto rest = sse("lo") + kUsageEvent;
      sink.write(rest.data(), rest.size());
      sink.done();
      return true;
    });
  });
  OpenAiCompatibleProvider provider("xai", session_client(server.origin() + "/v1"), "", true);

  auto stream = session_context::with_session_id(
      "sess-7", [&] { return provider.stream(ModelConfig("m1"), "be brief", hello(), {}, {}); });
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  auto first = stream->next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(text_of(*first), "Hel");
  first_seen.cancel();

  std::string rest;
  std::optional<conversation::ProviderUsage> usage;
  while (auto item = stream->next()) {
    ASSERT_TRUE(item->has_value()) << item->error().display();
    if ((*item)->first) rest += (*item)->first->as_concat_text();
    if ((*item)->second) usage = (*item)->second;
  }
  EXPECT_EQ(rest, "lo");
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(usage->usage.output_tokens, 2);

  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(seen[0].header("agent-session-id"), "sess-7");
  const auto body = base::Json::parse(seen[0].body);
  EXPECT_EQ(body["model"], "m1");
  EXPECT_EQ(body["stream"], true);
  ASSERT_TRUE(body["messages"].is_array());
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"].back()["content"], "hi");
}

TEST(OpenAiCompatible, SingleDocumentUnderAPrefixIsOneItemWithReportedCost) {
  Recorder server([](const httplib::Request&, httplib::Response& res, const base::CancellationToken&) {
    res.set_content(R"({"id":"r1","model":"m1","choices":[{"index":0,"finish_reason":"stop",
        "message":{"role":"assistant","content":"whole"}}],
        "usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4,"cost":0.25}})",
                    "application/json");
  });
  auto client = session_client(server.origin() + "/openai").with_query({{"api-version", "2024-10-21"}});
  OpenAiCompatibleProvider provider("azure_openai", std::move(client), "deployments/d1/", false);

  auto stream = provider.stream(ModelConfig("m1"), "", hello(), {}, {});
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  auto item = stream->next();
  ASSERT_TRUE(item.has_value() && item->has_value());
  EXPECT_EQ(text_of(*item), "whole");
  ASSERT_TRUE((*item)->second.has_value());
  EXPECT_EQ((*item)->second->cost, 0.25);
  EXPECT_EQ((*item)->second->cost_source, conversation::CostSource::ProviderReported);
  EXPECT_EQ((*item)->second->response_id, "r1");
  EXPECT_FALSE(stream->next().has_value());

  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/openai/deployments/d1/chat/completions");
  EXPECT_EQ(seen[0].params.find("api-version")->second, "2024-10-21");
  EXPECT_EQ(seen[0].header("agent-session-id"), "<absent>");
  EXPECT_FALSE(base::Json::parse(seen[0].body).contains("stream") && base::Json::parse(seen[0].body)["stream"] == true);
}

TEST(OpenAiCompatible, ModelListing) {
  struct Case {
    const char* body;
    std::variant<std::vector<std::string>, ProviderError> expected;
  };
  const std::vector<Case> cases = {
      {R"({"data":[{"id":"b"},{"id":"a"},{"object":"model"},{"id":7}]})", std::vector<std::string>{"a", "b"}},
      {R"({"data":[]})", std::vector<std::string>{}},
      {R"({"error":{"code":1}})", ProviderError::authentication("unknown error")},
      {R"({"error":{"message":"bad key"},"data":[{"id":"a"}]})", ProviderError::authentication("bad key")},
      {R"({"error":null})", ProviderError::authentication("unknown error")},
      {R"({"object":"list"})", ProviderError::request_failed("Missing 'data' array in models response")},
  };
  for (const auto& c : cases) {
    Recorder server([&c](const httplib::Request&, httplib::Response& res, const base::CancellationToken&) {
      res.set_content(c.body, "application/json");
    });
    OpenAiCompatibleProvider provider("gondola", session_client(server.origin() + "/v1/"), "", true);
    auto models = provider.fetch_supported_models({});
    if (const auto* ids = std::get_if<std::vector<std::string>>(&c.expected)) {
      ASSERT_TRUE(models.has_value()) << c.body << ": " << models.error().display();
      EXPECT_EQ(*models, *ids) << c.body;
    } else {
      ASSERT_FALSE(models.has_value()) << c.body;
      EXPECT_EQ(models.error(), std::get<ProviderError>(c.expected)) << c.body;
    }
    ASSERT_EQ(server.seen().size(), 1u);
    EXPECT_EQ(server.seen()[0].path, "/v1/models");
  }
}

TEST(OpenAiCompatible, ServerErrorsAreRetriedUntilSuccess) {
  // The count of attempts is the point here, not the waits between them.
  testing::ScopedEnv skip("NUVEX_PROVIDER_SKIP_BACKOFF", "true");
  std::atomic<int> calls = 0;
  Recorder server([&calls](const httplib::Request&, httplib::Response& res, const base::CancellationToken&) {
    if (++calls <= 3) {
      res.status = 500;
      res.set_content(R"({"error":{"message":"busy"}})", "application/json");
      return;
    }
    res.set_content(sse("done") + kUsageEvent, "text/event-stream");
  });
  OpenAiCompatibleProvider provider("avian", session_client(server.origin()), "", true);

  auto reply = provider.complete(ModelConfig("m1"), "", hello(), {}, {});
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ(reply->first.as_concat_text(), "done");
  EXPECT_EQ(server.seen().size(), 4u);
}

TEST(OpenAiFamily, ARefusedRequestIsNotSentAgain) {
  // Without the back-off skipped a retried refusal would also cost seconds;
  // with it, only the count of requests shows the difference.
  testing::ScopedEnv skip("NUVEX_PROVIDER_SKIP_BACKOFF", "true");
  for (const int status : {400, 404}) {
    Recorder server([status](const httplib::Request&, httplib::Response& res, const base::CancellationToken&) {
      res.status = status;
      res.set_content(R"({"error":{"message":"bad request"}})", "application/json");
    });
    OpenAiCompatibleProvider compatible("avian", session_client(server.origin()), "", true);
    auto openai = OpenAiProviderBuilder(session_client(server.origin())).name("openai").build();
    const provider_types::Provider* providers[] = {&compatible, &openai};
    for (const auto* provider : providers) {
      const auto before = server.seen().size();
      auto reply = provider->complete(ModelConfig("m1"), "", hello(), {}, {});
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error().kind(), ProviderError::Kind::RequestFailed) << reply.error().display();
      EXPECT_EQ(server.seen().size() - before, 1u) << provider->get_name() << " after " << status;
    }
  }
}

TEST(OpenAiCompatible, OverlongLineEndsTheStreamWithADecodeError) {
  Recorder server([](const httplib::Request&, httplib::Response& res, const base::CancellationToken& stop) {
    res.set_chunked_content_provider("text/event-stream", [stop](std::size_t, httplib::DataSink& sink) {
      const auto first = sse("ok");
      sink.write(first.data(), first.size());
      // A line that never ends: the reader must give up on its own.
      const std::string piece(1 << 20, 'x');
      const std::string head = "data: ";
      sink.write(head.data(), head.size());
      while (!stop.is_cancelled() && sink.is_writable()) {
        if (!sink.write(piece.data(), piece.size())) break;
      }
      return false;
    });
  });
  OpenAiCompatibleProvider provider("xai", session_client(server.origin()), "", true);

  auto stream = provider.stream(ModelConfig("m1"), "", hello(), {}, {});
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  auto first = stream->next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(text_of(*first), "ok");
  auto failure = stream->next();
  ASSERT_TRUE(failure.has_value());
  ASSERT_FALSE(failure->has_value());
  EXPECT_EQ(failure->error().kind(), ProviderError::Kind::NetworkError);
  EXPECT_TRUE(failure->error().text().starts_with("Stream decode error: ")) << failure->error().text();
  EXPECT_NE(failure->error().text().find("16777216"), std::string::npos) << failure->error().text();
  EXPECT_FALSE(stream->next().has_value());
}

net::StreamingResponse reply_of(std::vector<std::string> chunks) {
  std::vector<base::Result<std::string>> items(chunks.begin(), chunks.end());
  net::StreamingResponse response;
  response.status = 200;
  response.body = base::Stream<base::Result<std::string>>::from_vector(std::move(items));
  return response;
}

TEST(StreamOpenAiCompat, LogsEachItemAndAFailedWriteEndsTheStream) {
  fakes::MemoryRequestLogger logger;
  {
    auto stream = stream_openai_compat(reply_of({sse("a"), sse("b").substr(0, 10), sse("b").substr(10) + kUsageEvent}),
                                       logger.start().value());
    std::vector<std::string> texts;
    while (auto item = stream.next()) {
      ASSERT_TRUE(item->has_value()) << item->error().display();
      if ((*item)->first) texts.push_back((*item)->first->as_concat_text());
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"a", "b"}));
  }
  ASSERT_EQ(logger.entries().size(), 1u);
  EXPECT_FALSE(logger.entries()[0].open);
  EXPECT_GE(logger.entries()[0].records.size(), 3u);

  auto stream = stream_openai_compat(reply_of({sse("a"), sse("b"), sse("c")}), logger.start().value());
  ASSERT_TRUE(stream.next().value().has_value());
  logger.fail_write("disk full");
  auto failed = stream.next();
  ASSERT_TRUE(failed.has_value() && !failed->has_value());
  EXPECT_EQ(failed->error().kind(), ProviderError::Kind::ExecutionError);
  EXPECT_FALSE(stream.next().has_value());
  EXPECT_FALSE(logger.entries()[1].open);
}

TEST(StreamResponsesCompat, ProviderErrorsOfTheDecoderPassUnchanged) {
  const std::string failed =
      R"(data: {"type":"response.failed","sequence_number":1,"error":{"code":"rate_limit_exceeded","message":"Slow down"},)"
      R"("response":{"id":"r","object":"response","created_at":1,"status":"failed","model":"gpt-5","output":[]}})"
      "\r\n\r\n";
  auto stream = stream_responses_compat(reply_of({failed}), nullptr);
  auto item = stream.next();
  ASSERT_TRUE(item.has_value() && !item->has_value());
  EXPECT_EQ(item->error().display(),
            R"(Request failed: Responses API failed: {"code":"rate_limit_exceeded","message":"Slow down"})");
  EXPECT_FALSE(stream.next().has_value());

  auto broken = stream_responses_compat(reply_of({"data: {not json\n"}), nullptr);
  auto decode = broken.next();
  ASSERT_TRUE(decode.has_value() && !decode->has_value());
  EXPECT_EQ(decode->error().kind(), ProviderError::Kind::NetworkError);
  EXPECT_TRUE(decode->error().text().starts_with("Stream decode error: ")) << decode->error().text();
}

// A success reply is an event stream from its first line with text on, or
// no reply: a gateway's page or a whole document would decode as nothing.
TEST(StreamOpenAiCompat, ASuccessReplyThatIsNoEventStreamIsADecodeError) {
  const std::string responses_text =
      R"(data: {"type":"response.output_text.delta","sequence_number":1,"item_id":"m","output_index":0,)"
      R"("content_index":0,"delta":"a"})"
      "\n\n";
  struct Case {
    std::string name;
    std::string content_type;
    std::vector<std::string> body;
    // The text the first item carries; empty: the first item is the error.
    std::string text;
    std::string error = {};
  };
  const std::vector<Case> cases = {
      {"comments and blank lines before the data", "text/event-stream", {"\n: keep-alive\n\n", sse("a")}, "a"},
      {"an event line first", "text/event-stream", {"event: chunk\n" + sse("a")}, "a"},
      {"an HTML page",
       "text/html",
       {"\n<html><body>Bad ", "gateway</body></html>\n"},
       "",
       "Stream decode error: the reply is not an event stream (Content-Type text/html): "
       "<html><body>Bad gateway</body></html>"},
      {"an HTML page labelled an event stream",
       "Text/Event-Stream; charset=utf-8",
       {"<html><body>Bad gateway</body></html>\n"},
       "",
       "Stream decode error: the reply is labelled an event stream, but its content does not read as server-sent "
       "events: <html><body>Bad gateway</body></html>"},
      {"a whole document, no content type",
       "",
       {R"({"choices":[]})"},
       "",
       R"(Stream decode error: the reply is not an event stream (Content-Type none): {"choices":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool responses : {false, true}) {
      SCOPED_TRACE(responses ? "responses" : "chat completions");
      auto body = c.body;
      if (responses && !c.text.empty()) body.back() = responses_text;
      auto reply = reply_of(body);
      if (!c.content_type.empty()) reply.headers.emplace_back("Content-Type", c.content_type);
      auto stream = responses ? stream_responses_compat(std::move(reply), nullptr)
                              : stream_openai_compat(std::move(reply), nullptr);
      auto first = stream.next();
      ASSERT_TRUE(first.has_value());
      if (!c.text.empty()) {
        ASSERT_TRUE(first->has_value()) << first->error().display();
        EXPECT_EQ(text_of(*first), c.text);
        continue;
      }
      ASSERT_FALSE(first->has_value());
      EXPECT_EQ(first->error().kind(), ProviderError::Kind::NetworkError);
      EXPECT_EQ(first->error().text(), c.error);
      EXPECT_FALSE(stream.next().has_value());
    }
  }
}

// Credentials that can change are refreshed through the client's own
// authentication; a fixed key cannot be.
TEST(OpenAiCompatible, CredentialRefreshGoesToTheClientsAuthProvider) {
  struct Counting : AuthProvider {
    base::Result<std::pair<std::string, std::string>> get_auth_header(const base::CancellationToken&) override {
      return std::pair<std::string, std::string>{"Authorization", "Bearer t"};
    }
    base::Result<void> refresh_credentials(const base::CancellationToken&) override {
      ++refreshes;
      return {};
    }
    int refreshes = 0;
  };
  auto counting = std::make_shared<Counting>();
  auto custom = ApiClient::new_with_tls("http://127.0.0.1:9", {AuthMethod::Custom{counting}}, std::nullopt).value();
  OpenAiCompatibleProvider refreshable("avian", std::move(custom), "", true);
  EXPECT_TRUE(refreshable.refresh_credentials({}).has_value());
  EXPECT_EQ(counting->refreshes, 1);

  OpenAiCompatibleProvider fixed("avian", session_client("http://127.0.0.1:9"), "", true);
  auto refused = fixed.refresh_credentials({});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ProviderError::authentication("credential refresh not supported"));
}

}  // namespace
}  // namespace nuvex::providers
