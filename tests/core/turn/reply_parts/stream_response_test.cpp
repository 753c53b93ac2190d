#include "core/turn/reply_parts/stream_response.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "core/otel/provider_span.hpp"
#include "core/toolshim/tools_fixture.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/scripted_provider.hpp"
#include "fakes/settings_root.hpp"
#include "provider_types/conversation/conversation.hpp"
#include "provider_types/retry_wait.hpp"

namespace nuvex::turn::reply_parts {
namespace {

using namespace std::chrono_literals;
using conversation::Message;
using conversation::ProviderUsage;
using fakes::ScriptedProvider;
using nuvex::testing::ScopedEnv;
using provider_types::MessageStreamChunk;
using provider_types::MessageStreamItem;
using provider_types::ModelConfig;
using provider_types::ProviderError;
using Items = std::vector<MessageStreamItem>;

MessageStreamItem part(Message message) { return MessageStreamChunk(std::move(message), std::nullopt); }
MessageStreamItem text(std::string_view t) { return part(Message::assistant().with_text(t)); }
MessageStreamItem usage(std::int32_t input, std::int32_t output) {
  return MessageStreamChunk(std::nullopt, ProviderUsage("m1", conversation::Usage{input, output, {}, {}, {}}));
}
MessageStreamItem fail(ProviderError e) { return MessageStreamItem(std::unexpect, std::move(e)); }

conversation::ToolCall shell_call() {
  mcp::CallToolRequestParams params;
  params.name = "developer__shell";
  return params;
}

// What one item shows: its texts, or "error: " and the error's debug form,
// or "usage" for a part without message.
std::string describe(const MessageStreamItem& item) {
  if (!item) return "error: " + item.error().debug();
  if (!item->first) return "usage";
  return item->first->as_concat_text();
}

std::vector<std::string> describe_all(const Items& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(describe(item));
  return out;
}

std::vector<std::string> warnings(const base::log::Capture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records())
    if (r.level == base::log::Level::Warn) out.push_back(r.message);
  return out;
}

class StreamResponseTest : public fakes::SettingsRootTest {
 protected:
  StreamResponseTest()
      : SettingsRootTest({"NUVEX_PROVIDER_SKIP_BACKOFF", "NUVEX_THINKING_EFFORT", "CLAUDE_THINKING_TYPE",
                          "CLAUDE_THINKING_ENABLED", "GEMINI3_THINKING_LEVEL",
                          "OTEL_INSTRUMENTATION_GENAI_CAPTURE_MESSAGE_CONTENT", "NUVEX_TOOLSHIM_BACKEND", "OLLAMA_HOST",
                          "NUVEX_TOOLSHIM_MODEL", "LOCAL_LLM_MODEL"}) {}

  // The provider answers each call with the next reply.
  std::shared_ptr<ScriptedProvider> provider(std::vector<ScriptedProvider::Reply> replies) {
    auto p = std::make_shared<ScriptedProvider>();
    p->replies.assign(replies.begin(), replies.end());
    return p;
  }

  provider_types::MessageStream start(std::shared_ptr<ScriptedProvider> p, ModelConfig config = ModelConfig("m1"),
                                      std::vector<mcp::Tool> provider_tools = {},
                                      std::vector<mcp::Tool> toolshim_tools = {},
                                      const base::CancellationToken& token = {}) {
    // The configured effort, as a turn reads it when it starts.
    return stream_response_from_provider(std::move(p), std::move(config), "system", conversation_, "s1",
                                         std::move(provider_tools), std::move(toolshim_tools),
                                         config::Config::global().get_nuvex_thinking_effort(), token);
  }

  static Items drain(provider_types::MessageStream stream, const base::CancellationToken& token = {}) {
    Items items;
    while (auto item = stream.next(token)) items.push_back(std::move(*item));
    return items;
  }

  std::vector<Message> conversation_ = {Message::user().with_text("hello")};
};

// --- first-item retry -------------------------------------------------------

TEST_F(StreamResponseTest, FailureBeforeContentRepeatsTheCallAndDropsWhatWasHeldBack) {
  ScopedEnv skip("NUVEX_PROVIDER_SKIP_BACKOFF", "true");
  auto p = provider({Items{text(""), fail(ProviderError::server_error("busy"))},
                     Items{usage(1, 0), fail(ProviderError::network_error("reset"))},
                     Items{text(""), text("hi"), usage(3, 4)}});
  base::log::Capture logs;

  const Items items = drain(start(p));

  EXPECT_EQ(describe_all(items), (std::vector<std::string>{"", "hi", "usage"}));
  EXPECT_EQ(warnings(logs),
            (std::vector<std::string>{
                R"(Provider stream failed before its first item, retrying (1/3): ServerError("busy"))",
                R"(Provider stream failed before its first item, retrying (2/3): NetworkError("reset"))"}));
  const auto calls = p->calls();
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.session_id, std::optional<std::string>("s1"));
    EXPECT_EQ(call.system, "system");
    EXPECT_EQ(call.messages, calls[0].messages);
  }
}

TEST_F(StreamResponseTest, ALongWaitBeforeRepeatingTheCallIsToldToTheListener) {
  auto p = provider({Items{fail(ProviderError::rate_limit_exceeded("slow down", 7s))}, Items{text("hi")}});
  p->policy = provider_types::retry::RetryConfig{};
  base::CancellationToken token;
  std::vector<provider_types::RetryWait> told;

  // The listener ends the wait it hears of, so the test need not sit it out.
  const Items items = provider_types::with_retry_wait_listener(
      [&](const provider_types::RetryWait& wait) {
        told.push_back(wait);
        token.cancel();
      },
      [&] { return drain(start(p, ModelConfig("m1"), {}, {}, token), token); });

  EXPECT_EQ(told, (std::vector<provider_types::RetryWait>{{7s, 1, 3, 7s}}));
  // The wait it was told of was the one cut short.
  ASSERT_EQ(items.size(), 1u);
  ASSERT_FALSE(items[0].has_value());
  EXPECT_EQ(items[0].error().kind(), ProviderError::Kind::RateLimitExceeded);
  EXPECT_EQ(p->calls().size(), 1u);
}

// A stream that went quiet before its first item is tried again and told,
// however short the wait before it: the user has sat through the silence.
TEST_F(StreamResponseTest, EachRepeatAfterTheProviderWentQuietIsToldWithTheAttemptThatFollows) {
  const ProviderError quiet = ProviderError::stream_decode_error("the provider sent nothing more within 3s")
                                  .with_silence(std::chrono::seconds(3));
  auto p = provider({Items{text(""), fail(quiet)}, Items{fail(quiet)}, Items{text("hi")}});
  std::vector<provider_types::RetryWait> told;

  const Items items = provider_types::with_retry_wait_listener(
      [&](const provider_types::RetryWait& wait) { told.push_back(wait); }, [&] { return drain(start(p)); });

  EXPECT_EQ(describe_all(items), (std::vector<std::string>{"hi"}));
  ASSERT_EQ(told.size(), 2u);
  for (std::uint64_t i = 0; i < told.size(); ++i) {
    EXPECT_EQ(told[i].attempt, i + 1);
    EXPECT_EQ(told[i].max_retries, 3u);
    EXPECT_EQ(told[i].silent_for, std::optional(std::chrono::seconds(3)));
    EXPECT_LE(told[i].delay, std::chrono::milliseconds(1));
  }
  EXPECT_EQ(p->calls().size(), 3u);
}

TEST_F(StreamResponseTest, RetriesAreBoundedAndTheLastErrorEndsTheStream) {
  ScopedEnv skip("NUVEX_PROVIDER_SKIP_BACKOFF", "true");
  auto p = provider({Items{fail(ProviderError::server_error("down"))}});
  base::log::Capture logs;

  const Items items = drain(start(p));

  EXPECT_EQ(describe_all(items), std::vector<std::string>{R"(error: ServerError("down"))"});
  const auto warned = warnings(logs);
  ASSERT_EQ(warned.size(), 3u);
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(warned[i].find(fmt::format("retrying ({}/3)", i + 1)) != std::string::npos) << warned[i];
  EXPECT_EQ(p->calls().size(), 4u);
}

TEST_F(StreamResponseTest, ErrorsThatAreNotRetriedPassThroughUnchanged) {
  const ProviderError model_error = ProviderError::request_failed("model m1 not found (404)");
  const struct {
    const char* name;
    bool own_context;
    Items reply;
    std::vector<std::string> seen;
  } cases[] = {
      // Not enriched: only a refused call names the models.
      {"not retryable", false, {text(""), fail(model_error)}, {"error: " + model_error.debug()}},
      {"provider keeps its own context",
       true,
       {text(""), fail(ProviderError::server_error("busy"))},
       {"", R"(error: ServerError("busy"))"}},
      {"after content",
       false,
       {text("a"), fail(ProviderError::server_error("busy"))},
       {"a", R"(error: ServerError("busy"))"}},
  };
  for (const auto& c : cases) {
    auto p = provider({c.reply, Items{text("second call")}});
    p->own_context = c.own_context;
    p->policy.request_failed_is_final = true;
    p->recommended = std::vector<std::string>{"m2"};

    EXPECT_EQ(describe_all(drain(start(p))), c.seen) << c.name;
    EXPECT_EQ(p->calls().size(), 1u) << c.name;
    EXPECT_TRUE(p->recommended_flags().empty()) << c.name;
  }
}

TEST_F(StreamResponseTest, OnlyExactlyTrueSkipsTheBackOff) {
  const struct {
    const char* value;
    bool skips;
  } cases[] = {{"true", true}, {"TRUE", false}, {"1", false}};
  for (const auto& c : cases) {
    ScopedEnv env("NUVEX_PROVIDER_SKIP_BACKOFF", c.value);
    auto p = provider({Items{fail(ProviderError::server_error("busy"))}, Items{text("ok")}});
    p->policy.initial_retry_interval_ms = p->policy.max_retry_interval_ms = 3'600'000;
    // A wait that is not skipped lasts an hour; cancelling it ends the stream
    // with the error it was about to retry.
    base::CancellationToken token;
    std::thread canceller([token]() mutable {
      std::this_thread::sleep_for(300ms);
      token.cancel();
    });
    const Items items = drain(start(p), token);
    canceller.join();

    EXPECT_EQ(describe_all(items),
              c.skips ? std::vector<std::string>{"ok"} : std::vector<std::string>{R"(error: ServerError("busy"))"})
        << c.value;
    EXPECT_EQ(p->calls().size(), c.skips ? 2u : 1u) << c.value;
  }
}

TEST_F(StreamResponseTest, ARateLimitDelayIsWaitedAsTheServerNamesIt) {
  // The server's delay is taken as it is, not the 1 ms back-off.
  {
    auto p = provider({Items{fail(ProviderError::rate_limit_exceeded("slow", 80ms))}, Items{text("ok")}});
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(describe_all(drain(start(p))), std::vector<std::string>{"ok"});
    EXPECT_GE(std::chrono::steady_clock::now() - before, 80ms);
  }
  // Past the policy's cap on its own back-off too: a server asking for hours
  // is waited on until the caller gives up, which ends the stream with the
  // error it was about to retry.
  {
    auto p =
        provider({Items{fail(ProviderError::rate_limit_exceeded("slow", std::chrono::hours(5)))}, Items{text("ok")}});
    p->policy.max_retry_interval_ms = 50;
    base::CancellationToken token;
    std::thread canceller([token]() mutable {
      std::this_thread::sleep_for(1s);
      token.cancel();
    });
    const Items items = drain(start(p), token);
    canceller.join();
    const auto seen = describe_all(items);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].starts_with("error: RateLimitExceeded")) << seen[0];
    EXPECT_EQ(p->calls().size(), 1u);
  }
}

// --- holding back -----------------------------------------------------------

TEST_F(StreamResponseTest, UsageOnlyPartsAreReplayedInOrderWithTheirTiming) {
  auto p = provider({Items{usage(1, 2), usage(3, 4)}});

  const Items items = drain(start(p));

  ASSERT_EQ(items.size(), 2u);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const ProviderUsage& u = *items[i]->second;
    EXPECT_EQ(u.usage.input_tokens, static_cast<std::int32_t>(2 * i + 1));
    ASSERT_TRUE(u.stats.has_value());
    EXPECT_TRUE(u.stats->generation_duration_ms.has_value());
    EXPECT_FALSE(u.stats->time_to_first_token_ms.has_value());  // no content came
  }
}

TEST_F(StreamResponseTest, TimeToFirstTokenIsFilledOnceContentCame) {
  auto p = provider({Items{text("hi"), usage(1, 2)}});

  const Items items = drain(start(p));

  ASSERT_EQ(items.size(), 2u);
  const auto& stats = items[1]->second->stats;
  ASSERT_TRUE(stats.has_value());
  EXPECT_TRUE(stats->time_to_first_token_ms.has_value());
  EXPECT_TRUE(stats->generation_duration_ms.has_value());
}

TEST_F(StreamResponseTest, ACutOffAnswerEndsHoldingBackEvenWhenEmpty) {
  ScopedEnv skip("NUVEX_PROVIDER_SKIP_BACKOFF", "true");
  Message cut = Message::assistant().with_text("");
  cut.metadata.output_token_limit_reached = true;
  auto p = provider({Items{part(cut), fail(ProviderError::server_error("busy"))}, Items{text("again")}});

  EXPECT_EQ(describe_all(drain(start(p))), (std::vector<std::string>{"", R"(error: ServerError("busy"))"}));
  EXPECT_EQ(p->calls().size(), 1u);
}

TEST_F(StreamResponseTest, RepliesThatMayBreakMidTextAreRetriedWholeWithTools) {
  ScopedEnv skip("NUVEX_PROVIDER_SKIP_BACKOFF", "true");
  const auto tools = toolshim::testing::tools_named({"developer__shell"});
  const struct {
    const char* name;
    bool breaks_mid_text;
    std::vector<mcp::Tool> tools;
    std::vector<std::string> seen;
  } cases[] = {
      {"replies may break", true, tools, {"full"}},
      {"replies never break", false, tools, {"partial", "", R"(error: ServerError("busy"))"}},
      {"no tools", true, {}, {"partial", "", R"(error: ServerError("busy"))"}},
  };
  for (const auto& c : cases) {
    auto p = provider({Items{text("partial"), part(Message::assistant().with_thinking("hmm", "sig")),
                             fail(ProviderError::server_error("busy"))},
                       Items{text("full")}});
    p->replies_break_mid_text = c.breaks_mid_text;
    EXPECT_EQ(describe_all(drain(start(p, ModelConfig("cr/claude-sonnet"), c.tools))), c.seen) << c.name;
  }
}

// --- ids --------------------------------------------------------------------

TEST_F(StreamResponseTest, ChunksOfOneAnswerShareAnIdAndOtherMessagesGetTheirOwn) {
  auto p =
      provider({Items{text("a"), text("b"), text("c"), part(Message::assistant().with_tool_request("t1", shell_call())),
                      text("d"), text("e"), part(Message::assistant().with_id("msg_own").with_text("f")), text("g")}});

  const Items items = drain(start(p));

  ASSERT_EQ(items.size(), 8u);
  std::vector<std::string> ids;
  for (const auto& item : items) {
    ASSERT_TRUE(item->first->id.has_value());
    ids.push_back(*item->first->id);
  }
  for (const auto& id : ids) EXPECT_TRUE(id.starts_with("msg_")) << id;
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(ids[1], ids[2]);
  EXPECT_EQ(ids[4], ids[5]);
  EXPECT_EQ(ids[6], "msg_own");
  EXPECT_EQ((std::set<std::string>{ids[0], ids[3], ids[4], ids[6], ids[7]}).size(), 5u);

  conversation::Conversation merged;
  for (const auto& item : items) merged.push(*item->first);
  EXPECT_EQ(merged.size(), 5u);
  EXPECT_EQ(merged.messages()[0].as_concat_text(), "abc");
}

// --- preparing the call -----------------------------------------------------

TEST_F(StreamResponseTest, TheRequestHoldsOnlyWhatTheModelSeesWithTheConfiguredEffort) {
  ScopedEnv effort("NUVEX_THINKING_EFFORT", "high");
  Message hidden = Message::user().with_text("only for the user");
  hidden.metadata.agent_visible = false;
  conversation_ = {Message::user().with_text("hello"), hidden, Message::assistant().with_text("hi"),
                   Message::user().with_text("again")};
  auto p = provider({Items{text("ok")}});

  drain(start(p));

  const auto calls = p->calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].messages.size(), 3u);
  EXPECT_EQ(calls[0].messages[0].as_concat_text(), "hello");
  EXPECT_EQ(calls[0].model_config.request_param<std::string>("thinking_effort"), "high");
  EXPECT_EQ(calls[0].session_id, std::optional<std::string>("s1"));
}

// A list its caller prepared goes out as given: nothing is repaired a second
// time (the trailing assistant message and its whitespace stay), while the
// tool shim still turns tool traffic into text.
TEST_F(StreamResponseTest, APreparedRequestIsSentAsGivenSaveTheToolShimConversion) {
  mcp::CallToolRequestParams params;
  params.name = "developer__shell";
  const std::vector<Message> prepared{Message::user().with_text("hello"),
                                      Message::assistant().with_text("hi ").with_tool_request("t1", params)};
  for (const bool toolshim : {false, true}) {
    SCOPED_TRACE(toolshim);
    auto p = provider({Items{text("ok")}});
    ModelConfig config("m1");
    config.toolshim = toolshim;
    drain(stream_prepared_response_from_provider(p, config, "system", prepared, "s1", {}, {}, std::nullopt));

    const auto calls = p->calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].messages.size(), 2u);
    if (!toolshim) {
      EXPECT_EQ(calls[0].messages, prepared);
      continue;
    }
    for (const auto& message : calls[0].messages)
      for (const auto& block : message.content) EXPECT_EQ(block.as<conversation::ToolRequest>(), nullptr);
    EXPECT_EQ(calls[0].messages[1].as_concat_text().rfind("hi ", 0), 0u);
  }
}

TEST_F(StreamResponseTest, ARefusedModelNamesTheModelsTheProviderRecommends) {
  const struct {
    const char* name;
    ProviderError error;
    std::expected<std::vector<std::string>, ProviderError> recommended;
    ProviderError seen;
  } cases[] = {
      {"404 after model", ProviderError::request_failed("model m1: status 404"), std::vector<std::string>{"a", "b"},
       ProviderError::request_failed("model m1: status 404. Available models for this provider: a, b")},
      {"model after 422", ProviderError::request_failed("422 unknown MODEL"), std::vector<std::string>{"a"},
       ProviderError::request_failed("422 unknown MODEL. Available models for this provider: a")},
      {"not a request failure", ProviderError::server_error("model m1: status 404"), std::vector<std::string>{"a"},
       ProviderError::server_error("model m1: status 404")},
      {"not a whole number", ProviderError::request_failed("model m1: status 4040"), std::vector<std::string>{"a"},
       ProviderError::request_failed("model m1: status 4040")},
      {"no models", ProviderError::request_failed("model m1: 404"), std::vector<std::string>{},
       ProviderError::request_failed("model m1: 404")},
      {"listing fails", ProviderError::request_failed("model m1: 404"),
       std::unexpected(ProviderError::network_error("down")), ProviderError::request_failed("model m1: 404")},
  };
  for (const auto& c : cases) {
    auto p = provider({std::unexpected(c.error)});
    p->recommended = c.recommended;
    ModelConfig config("m1");
    config.toolshim = true;

    const Items items = drain(start(p, config));

    ASSERT_EQ(items.size(), 1u) << c.name;
    EXPECT_EQ(items[0].error(), c.seen) << c.name;
  }
  // The listing is asked with the tool-shim switch.
  auto p = provider({std::unexpected(ProviderError::request_failed("404 model"))});
  ModelConfig config("m1");
  config.toolshim = true;
  drain(start(p, config));
  EXPECT_EQ(p->recommended_flags(), std::vector<bool>{true});
}

TEST_F(StreamResponseTest, ARepeatedCallThatIsRefusedIsEnriched) {
  ScopedEnv skip("NUVEX_PROVIDER_SKIP_BACKOFF", "true");
  auto p = provider({Items{fail(ProviderError::server_error("busy"))},
                     std::unexpected(ProviderError::request_failed("404: no such model"))});
  p->recommended = std::vector<std::string>{"m2"};

  const Items items = drain(start(p));

  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].error().text(), "404: no such model. Available models for this provider: m2");
}

// --- tool shim --------------------------------------------------------------

TEST_F(StreamResponseTest, ToolShimAnswersAreCollectedWholeAndGetTheirCalls) {
  auto p = provider({Items{text("Checking.<|tool_calls_section_begin|><|tool_call_begin|>shell"),
                           text(R"(<|tool_call_argument_begin|>{"command": "ls"}<|tool_call_end|>)"), usage(1, 2),
                           text("<|tool_calls_section_end|>"), usage(5, 6)}});
  ModelConfig config("m1");
  config.toolshim = true;

  const Items items = drain(start(p, config, {}, toolshim::testing::tools_named({"developer__shell"})));

  ASSERT_EQ(items.size(), 1u);
  const Message& answer = *items[0]->first;
  EXPECT_TRUE(answer.id.has_value());
  EXPECT_EQ(answer.as_concat_text(), "Checking.");
  ASSERT_EQ(answer.content.size(), 2u);
  const auto* request = answer.content[1].as<conversation::ToolRequest>();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->tool_call->name, "developer__shell");
  // The latest usage wins, with its timing.
  EXPECT_EQ(items[0]->second->usage.input_tokens, 5);
  EXPECT_TRUE(items[0]->second->stats->time_to_first_token_ms.has_value());
}

TEST_F(StreamResponseTest, ToolShimTextJoinsTheLastTextBlockOnly) {
  // No tools: the post-processing leaves the collected answer as it is.
  auto p = provider(
      {Items{text("a"), text("b"), part(Message::assistant().with_tool_request("t1", shell_call())), text("c")}});
  ModelConfig config("m1");
  config.toolshim = true;

  const Items items = drain(start(p, config));

  ASSERT_EQ(items.size(), 1u);
  const auto& content = items[0]->first->content;
  ASSERT_EQ(content.size(), 3u);
  EXPECT_EQ(content[0].as<mcp::TextContent>()->text, "ab");
  EXPECT_NE(content[1].as<conversation::ToolRequest>(), nullptr);
  EXPECT_EQ(content[2].as<mcp::TextContent>()->text, "c");
}

TEST_F(StreamResponseTest, AToolShimErrorDropsWhatWasCollected) {
  ModelConfig config("m1");
  config.toolshim = true;
  const struct {
    const char* name;
    Items reply;
    std::vector<std::string> seen;
  } cases[] = {
      {"error after text", {text("a"), fail(ProviderError::server_error("busy"))}, {R"(error: ServerError("busy"))"}},
      {"usage only", {usage(1, 2)}, {"usage"}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_all(drain(start(provider({c.reply}), config))), c.seen) << c.name;
}

// --- span -------------------------------------------------------------------

class SpanSink {
 public:
  SpanSink() {
    previous_ = otel::set_provider_span_sink([this](const otel::ProviderSpan& span) { spans.push_back(span); });
  }
  ~SpanSink() { otel::set_provider_span_sink(std::move(previous_)); }
  std::vector<otel::ProviderSpan> spans;

 private:
  otel::ProviderSpanSink previous_;
};

TEST_F(StreamResponseTest, TheSpanRecordsTheCallWhenItsStreamIsDropped) {
  ScopedEnv capture("OTEL_INSTRUMENTATION_GENAI_CAPTURE_MESSAGE_CONTENT", "TRUE");
  SpanSink sink;
  ProviderUsage reported("m1-2025", conversation::Usage{10, 5, 15, 2, 1});
  reported.finish_reasons = std::vector<std::string>{"stop"};
  reported.response_id = "resp_1";
  auto p = provider({Items{text("hi"), text(" there"), MessageStreamChunk(std::nullopt, reported)}});
  ModelConfig config("m1");
  config.temperature = 0.5f;
  config.max_tokens = 100;

  auto stream = start(p, config);
  drain(std::move(stream));

  ASSERT_EQ(sink.spans.size(), 1u);
  const otel::ProviderSpan& span = sink.spans[0];
  EXPECT_EQ(span.session_id, "s1");
  EXPECT_EQ(span.conversation_id, "s1");
  EXPECT_EQ(span.operation_name, "chat");
  EXPECT_EQ(span.provider_name, "scripted");
  EXPECT_EQ(span.request_model, "m1");
  EXPECT_TRUE(span.request_stream);
  EXPECT_EQ(span.request_temperature, 0.5);
  EXPECT_EQ(span.request_max_tokens, 100);
  EXPECT_EQ(span.response_model, "m1-2025");
  EXPECT_EQ(span.response_finish_reasons, R"(["stop"])");
  EXPECT_EQ(span.response_id, "resp_1");
  EXPECT_EQ(span.usage_input_tokens, 10);
  EXPECT_EQ(span.usage_output_tokens, 5);
  EXPECT_EQ(span.usage_cache_read_input_tokens, 2);
  EXPECT_EQ(span.usage_cache_creation_input_tokens, 1);
  ASSERT_TRUE(span.input_messages.has_value());
  EXPECT_EQ(span.input_messages->size(), 1u);
  ASSERT_TRUE(span.output_message.has_value());
  EXPECT_EQ(span.output_message->content.size(), 2u);  // gathered, not merged
  EXPECT_EQ(span.output_message->as_concat_text(), "hi\n there");
}

TEST_F(StreamResponseTest, MessagesStayOffTheSpanWithoutCaptureOrAfterAnError) {
  SpanSink sink;
  drain(start(provider({Items{text("hi")}})));
  {
    ScopedEnv capture("OTEL_INSTRUMENTATION_GENAI_CAPTURE_MESSAGE_CONTENT", "true");
    drain(start(provider({Items{text("hi"), fail(ProviderError::server_error("busy"))}})));
    drain(start(provider({Items{}})));
  }

  ASSERT_EQ(sink.spans.size(), 3u);
  EXPECT_FALSE(sink.spans[0].input_messages.has_value());
  EXPECT_FALSE(sink.spans[0].output_message.has_value());
  EXPECT_FALSE(sink.spans[0].response_model.has_value());
  EXPECT_TRUE(sink.spans[1].input_messages.has_value());
  EXPECT_FALSE(sink.spans[1].output_message.has_value());
  EXPECT_FALSE(sink.spans[2].output_message.has_value());
}

}  // namespace
}  // namespace nuvex::turn::reply_parts
