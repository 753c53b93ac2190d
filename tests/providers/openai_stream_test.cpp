#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/openai_sse.hpp"
#include "fakes/recording_server.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "providers/hosted.hpp"
#include "providers/openai.hpp"
#include "providers/openai_def.hpp"

namespace nuvex::providers {
namespace {

using fakes::chat_event;
using fakes::kChatEnd;
using fakes::kResponsesEnd;
using fakes::kResponsesStart;
using fakes::responses_delta;
using fakes::responses_event;

using Recorder = fakes::RecordingServer;
using Seen = fakes::SeenRequest;

using conversation::Message;
using provider_types::ModelConfig;
using provider_types::ModelInfo;
using provider_types::ProviderError;



ApiClient session_client(const std::string& base_url) {
  auto client = ApiClient::new_with_tls(base_url, {AuthMethod::BearerToken{"sk-test"}}, std::nullopt).value();
  return std::move(client).with_request_builder(session_id_hook(session_context::session_id_request_builder()));
}

std::vector<Message> hello() { return {Message::user().with_text("hi")}; }

// A server that sends `first`, waits until the client has read a piece, then
// sends `rest`: text that arrives before the reply ends proves streaming.
Recorder::Handler two_parts(base::CancellationToken& first_seen, std::string first, std::string rest) {
  return [&first_seen, first, rest](const httplib::Request&, httplib::Response& res,
                                    const base::CancellationToken& stop) {
    res.set_chunked_content_provider("text/event-stream", [&first_seen, first, rest, stop](std::size_t,
                                                                                           httplib::DataSink& sink) {
      sink.write(first.data(), first.size());
      fakes::wait_either(first_seen, stop);
      sink.write(rest.data(), rest.size());
      sink.done();
      return true;
    });
  };
}

// Reads the first text piece, releases the server, then drains the rest.
std::pair<std::string, std::string> read_in_two(provider_types::MessageStream& stream,
                                                base::CancellationToken& first_seen) {
  std::string first;
  while (first.empty()) {
    auto item = stream.next();
    if (!item || !item->has_value()) break;
    if ((*item)->first) first = (*item)->first->as_concat_text();
  }
  first_seen.cancel();
  std::string rest;
  while (auto item = stream.next()) {
    EXPECT_TRUE(item->has_value()) << item->error().display();
    if (item->has_value() && (*item)->first) rest += (*item)->first->as_concat_text();
  }
  return {first, rest};
}

TEST(OpenAiStream, ChatCompletionsArriveChunkByChunk) {
  base::CancellationToken first_seen;
  Recorder server(two_parts(first_seen, chat_event("Hel"), chat_event("lo") + kChatEnd));
  auto provider = OpenAiProviderBuilder(session_client(server.origin())).build();

  auto stream = session_context::with_session_id(
      "sess-1", [&] { return provider.stream(ModelConfig("gpt-4o"), "be brief", hello(), {}, {}); });
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  EXPECT_EQ(read_in_two(*stream, first_seen), std::make_pair(std::string("Hel"), std::string("lo")));

  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(seen[0].header("agent-session-id"), "sess-1");
  EXPECT_EQ(seen[0].json["model"], "gpt-4o");
  EXPECT_EQ(seen[0].json["stream"], true);
  EXPECT_EQ(seen[0].json["messages"].back()["content"], "hi");
}

TEST(OpenAiStream, ResponsesApiArrivesChunkByChunk) {
  base::CancellationToken first_seen;
  Recorder server(
      two_parts(first_seen, kResponsesStart + responses_delta("Hel"), responses_delta("lo") + kResponsesEnd));
  auto provider = OpenAiProviderBuilder(session_client(server.origin())).build();

  auto stream = session_context::with_session_id(
      "sess-2", [&] { return provider.stream(ModelConfig("gpt-5"), "be brief", hello(), {}, {}); });
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  EXPECT_EQ(read_in_two(*stream, first_seen), std::make_pair(std::string("Hel"), std::string("lo")));

  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/responses");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(seen[0].header("agent-session-id"), "sess-2");
  EXPECT_EQ(seen[0].json["model"], "gpt-5");
  EXPECT_EQ(seen[0].json["stream"], true);
  EXPECT_TRUE(seen[0].json.contains("input"));
  EXPECT_FALSE(seen[0].json.contains("messages"));
}

// The request timeout, OPENAI_TIMEOUT, bounds the wait for the reply's head
// and, as the longest silence, its body: a stream that keeps coming runs past
// it, and one that stops with the connection open ends once nothing more came
// for that long, saying so rather than blaming a cancel nobody made.
TEST(OpenAiStream, AStreamThatStopsComingEndsAfterTheTimeoutSayingSo) {
  using namespace std::chrono_literals;
  fakes::SettingsRoot settings;
  Recorder server([](const httplib::Request& req, httplib::Response& res, const base::CancellationToken& stop) {
    const bool steady = req.body.find("steady") != std::string::npos;
    res.set_chunked_content_provider("text/event-stream", [steady, stop](std::size_t, httplib::DataSink& sink) {
      for (const char* piece : {"Hel", "lo", " there", "!"}) {
        const std::string event = chat_event(piece);
        sink.write(event.data(), event.size());
        if (steady && stop.wait_for(1s)) return false;
      }
      if (!steady) {
        stop.wait();
        return false;
      }
      sink.write(kChatEnd.data(), kChatEnd.size());
      sink.done();
      return true;
    });
  });
  testing::ScopedEnv host("OPENAI_HOST", server.origin().c_str());
  testing::ScopedEnv key("OPENAI_API_KEY", "sk-test");
  testing::ScopedEnv timeout("OPENAI_TIMEOUT", "3");
  auto provider = OpenAiProviderDef::from_env(std::nullopt);
  ASSERT_TRUE(provider.has_value()) << provider.error().message();

  struct Read {
    std::string text;
    std::optional<ProviderError> error;
    std::chrono::steady_clock::duration took;
  };
  const auto read = [&](const char* prompt) {
    Read out;
    const auto started = std::chrono::steady_clock::now();
    auto stream = (*provider)->stream(ModelConfig("gpt-4o"), "", {Message::user().with_text(prompt)}, {}, {});
    if (!stream) {
      out.error = stream.error();
      return out;
    }
    while (auto item = stream->next()) {
      if (!item->has_value()) {
        out.error = item->error();
        break;
      }
      if ((*item)->first) out.text += (*item)->first->as_concat_text();
    }
    out.took = std::chrono::steady_clock::now() - started;
    return out;
  };

  const Read steady = read("steady");
  EXPECT_FALSE(steady.error) << steady.error->display();
  EXPECT_EQ(steady.text, "Hello there!");
  EXPECT_GT(steady.took, 3s);

  const Read stalled = read("stall");
  EXPECT_EQ(stalled.text, "Hello there!");
  ASSERT_TRUE(stalled.error);
  EXPECT_EQ(stalled.error->display(), "Network error: Stream decode error: the provider sent nothing more within 3s");
  EXPECT_GE(stalled.took, 3s);
  EXPECT_LT(stalled.took, 60s);
}

// Whole (non-streamed) replies for whichever endpoint was asked.
void whole_reply(const httplib::Request& req, httplib::Response& res, const base::CancellationToken&) {
  if (req.path.ends_with("responses")) {
    res.set_content(R"({"id":"r9","object":"response","created_at":1,"status":"incomplete","model":"x",
        "incomplete_details":{"reason":"max_output_tokens"},
        "output":[{"id":"m1","type":"message","status":"completed","role":"assistant",
                   "content":[{"type":"output_text","text":"whole","annotations":[]}]}],
        "usage":{"input_tokens":4,"output_tokens":2,"total_tokens":6,"cost":0.5}})",
                    "application/json");
  } else {
    res.set_content(R"({"id":"c9","model":"x","choices":[{"index":0,"finish_reason":"stop",
        "message":{"role":"assistant","content":"whole"}}]})",
                    "application/json");
  }
}

TEST(OpenAiStream, ApiChoiceFollowsNamePathAndModel) {
  struct Case {
    std::string name, base_path, model, path;
  };
  const std::vector<Case> cases = {
      {"openai", "v1/chat/completions", "gpt-5", "/v1/responses"},
      {"openai", "v1/chat/completions", "o3-mini", "/v1/responses"},
      {"openai", "v1/chat/completions", "gpt-4o", "/v1/chat/completions"},
      {"openai", "v1/responses", "gpt-4o", "/v1/responses"},
      {"openai", "api/openai/v1/chat/completions", "gpt-5", "/api/openai/v1/chat/completions"},
      {"openai", "/v1/chat/completions/", "gpt-5", "/v1/chat/completions/"},
      {"openai", "v1", "o3", "/v1/responses"},
      {"nearai", "v1/chat/completions", "gpt-5", "/v1/chat/completions"},
  };
  for (const auto& c : cases) {
    Recorder server(whole_reply);
    auto provider = OpenAiProviderBuilder(session_client(server.origin()))
                        .name(c.name)
                        .base_path(c.base_path)
                        .supports_streaming(false)
                        .build();
    auto reply = provider.complete(ModelConfig(c.model), "", hello(), {}, {});
    ASSERT_TRUE(reply.has_value()) << c.base_path << " " << c.model << ": " << reply.error().display();
    EXPECT_EQ(reply->first.as_concat_text(), "whole");
    ASSERT_EQ(server.seen().size(), 1u);
    EXPECT_EQ(server.seen()[0].path, c.path) << c.name << " " << c.base_path << " " << c.model;
    EXPECT_FALSE(server.seen()[0].json.contains("stream") && server.seen()[0].json["stream"] == true);
  }
}

TEST(OpenAiStream, WholeRepliesGiveOneMessageAndUsage) {
  Recorder server(whole_reply);
  auto provider = OpenAiProviderBuilder(session_client(server.origin())).supports_streaming(false).build();

  auto responses = provider.complete(ModelConfig("gpt-5"), "", hello(), {}, {});
  ASSERT_TRUE(responses.has_value()) << responses.error().display();
  EXPECT_EQ(responses->second.model, "gpt-5");
  EXPECT_EQ(responses->second.response_id, "r9");
  EXPECT_EQ(responses->second.finish_reasons, std::vector<std::string>{"max_output_tokens"});
  EXPECT_EQ(responses->second.usage.output_tokens, 2);
  EXPECT_EQ(responses->second.cost, 0.5);
  EXPECT_EQ(responses->second.cost_source, conversation::CostSource::ProviderReported);
  EXPECT_EQ(server.seen()[0].json["stream"], false);

  auto chat = provider.complete(ModelConfig("gpt-4o"), "", hello(), {}, {});
  ASSERT_TRUE(chat.has_value()) << chat.error().display();
  EXPECT_EQ(chat->second.model, "gpt-4o");
  EXPECT_EQ(chat->second.response_id, "c9");
  EXPECT_EQ(chat->second.finish_reasons, std::vector<std::string>{"stop"});
  EXPECT_FALSE(chat->second.usage.output_tokens.has_value());
  EXPECT_FALSE(chat->second.cost.has_value());
}

// The body a provider of `name` sends for `config`.
base::Json sent_body(const std::string& name, ModelConfig config, bool streaming = false,
                     std::optional<std::vector<ModelInfo>> models = std::nullopt,
                     std::string base_path = "v1/chat/completions") {
  testing::ScopedEnv skip("NUVEX_PROVIDER_SKIP_BACKOFF", "true");
  Recorder server([](const httplib::Request&, httplib::Response& res, const base::CancellationToken&) {
    res.status = 400;
    res.set_content(R"({"error":{"message":"stop here"}})", "application/json");
  });
  auto provider = OpenAiProviderBuilder(session_client(server.origin()))
                      .name(name)
                      .supports_streaming(streaming)
                      .custom_models(std::move(models))
                      .base_path(std::move(base_path))
                      .build();
  (void)provider.stream(config, "sys", hello(), {}, {});
  const auto seen = server.seen();
  EXPECT_FALSE(seen.empty());
  return seen.empty() ? base::Json() : seen[0].json;
}

ModelConfig with_params(std::string model, base::Json params) {
  ModelConfig config(std::move(model));
  config.request_params.emplace(params.get_ref<const base::Json::object_t&>());
  return config;
}

TEST(OpenAiStream, ChatBodyRulesOfNamedProviders) {
  // A reasoning model gets "max_completion_tokens" from the formatter; the
  // chat path keeps it off the Responses API.
  const std::string chat_path = "openai/v1/chat/completions";
  ModelConfig reasoning("o3-mini");
  reasoning.max_tokens = 100;
  auto plain = sent_body("openai", reasoning, false, std::nullopt, chat_path);
  EXPECT_EQ(plain["max_completion_tokens"], 100);
  auto groq = sent_body("groq", reasoning, false, std::nullopt, chat_path);
  EXPECT_FALSE(groq.contains("max_completion_tokens")) << groq.dump();
  EXPECT_EQ(groq["max_tokens"], 100) << groq.dump();
  // The last member fills the gap and the renamed one goes to the end.
  std::vector<std::string> plain_keys, groq_keys;
  for (const auto& [key, value] : plain.items()) plain_keys.push_back(key);
  for (const auto& [key, value] : groq.items()) groq_keys.push_back(key);
  auto expected_keys = plain_keys;
  const auto gap = std::ranges::find(expected_keys, "max_completion_tokens");
  if (gap != expected_keys.end() - 1) *gap = expected_keys.back();
  expected_keys.back() = "max_tokens";
  EXPECT_EQ(groq_keys, expected_keys);
  ModelInfo capped{.name = "o3-mini"};
  capped.request_params.emplace(base::Json({{"max_tokens", 7}}).get_ref<const base::Json::object_t&>());
  auto both = sent_body("groq", reasoning, false, std::vector<ModelInfo>{capped}, chat_path);
  EXPECT_FALSE(both.contains("max_completion_tokens")) << both.dump();
  EXPECT_EQ(both["max_tokens"], 7);

  auto nearai_kept = sent_body("nearai", ModelConfig("gpt-5-high"));
  EXPECT_TRUE(nearai_kept.contains("reasoning_effort")) << nearai_kept.dump();
  auto nearai_dropped = sent_body("nearai", ModelConfig("o9x-high"));
  EXPECT_FALSE(nearai_dropped.contains("reasoning_effort")) << nearai_dropped.dump();
  auto developer = sent_body("openai", ModelConfig("o3-mini"), false, std::nullopt, "openai/v1/chat/completions");
  EXPECT_EQ(developer["messages"][0]["role"], "developer");
  EXPECT_EQ(nearai_kept["messages"][0]["role"], "system");

  EXPECT_FALSE(sent_body("zai_coding_plan", ModelConfig("glm-4.6"), false).contains("tool_stream"));
  EXPECT_EQ(sent_body("zai_coding_plan", ModelConfig("glm-4.6"), true)["tool_stream"], true);

  EXPECT_EQ(sent_body("meta", with_params("llama-4", {{"thinking_effort", "off"}}))["reasoning_effort"], "low");
  EXPECT_EQ(sent_body("meta", with_params("llama-4", {{"thinking_effort", "max"}}))["reasoning_effort"], "xhigh");
  EXPECT_FALSE(sent_body("meta", ModelConfig("llama-4")).contains("reasoning_effort"));

  ModelInfo declared{.name = "tuned"};
  const base::Json params = {{"model", "other"}, {"top_p", 0.5}};
  declared.request_params.emplace(params.get_ref<const base::Json::object_t&>());
  auto tuned = sent_body("acme", ModelConfig("tuned"), false, std::vector<ModelInfo>{declared});
  EXPECT_EQ(tuned["model"], "tuned");
  EXPECT_EQ(tuned["top_p"], 0.5);
}

TEST(OpenAiStream, ServerErrorsAreRetriedAndTheLastOneReturned) {
  testing::ScopedEnv skip("NUVEX_PROVIDER_SKIP_BACKOFF", "true");
  int answered = 0;
  std::mutex mu;
  Recorder server([&](const httplib::Request& req, httplib::Response& res, const base::CancellationToken& stop) {
    std::lock_guard lk(mu);
    if (++answered <= 3) {
      res.status = 500;
      res.set_content("busy", "text/plain");
      return;
    }
    whole_reply(req, res, stop);
  });
  auto provider = OpenAiProviderBuilder(session_client(server.origin())).supports_streaming(false).build();
  auto reply = provider.complete(ModelConfig("gpt-4o"), "", hello(), {}, {});
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ(server.seen().size(), 4u);

  Recorder failing([](const httplib::Request&, httplib::Response& res, const base::CancellationToken&) {
    res.status = 500;
    res.set_content("busy", "text/plain");
  });
  auto broken = OpenAiProviderBuilder(session_client(failing.origin())).build();
  auto streamed = broken.stream(ModelConfig("gpt-4o"), "", hello(), {}, {});
  auto completed = broken.complete(ModelConfig("gpt-4o"), "", hello(), {}, {});
  ASSERT_FALSE(streamed.has_value());
  ASSERT_FALSE(completed.has_value());
  EXPECT_EQ(streamed.error().kind(), ProviderError::Kind::ServerError);
  EXPECT_EQ(completed.error(), streamed.error());
  EXPECT_EQ(failing.seen().size(), 8u);
}

}  // namespace
}  // namespace nuvex::providers
