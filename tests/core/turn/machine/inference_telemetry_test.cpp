#include "core/turn/machine/inference_telemetry.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "agent_engine/emitter.hpp"
#include "core/turn/machine/types.hpp"
#include "fakes/scripted_provider.hpp"

namespace nuvex::turn::machine::inference {
namespace {

using provider_types::ModelConfig;

// Collects the finished spans while it lives.
class SpanRecorder {
 public:
  SpanRecorder() {
    previous_ = set_chat_span_sink([this](const ChatSpan& span) { spans.push_back(span); });
  }
  ~SpanRecorder() { set_chat_span_sink(std::move(previous_)); }
  std::vector<ChatSpan> spans;

 private:
  ChatSpanSink previous_;
};

TEST(InferenceTelemetryTest, TheInferenceSpanTakesTheRequestAndTheReplysUsage) {
  SpanRecorder recorder;
  fakes::ScriptedProvider provider("openai");
  ModelConfig config("gpt-x");
  config.temperature = 0.5f;
  config.max_tokens = 900;

  auto span = inference_span(provider, config);
  conversation::ProviderUsage usage("gpt-x-2026", conversation::Usage{11, 22, 33, 4, 5});
  usage.finish_reasons = std::vector<std::string>{"stop", "length"};
  usage.response_id = "resp_1";
  record_chat_usage(span, usage);
  finish_chat_span(span);

  ASSERT_EQ(recorder.spans.size(), 1u);
  const auto& done = recorder.spans[0];
  EXPECT_EQ(done.operation_name, "chat");
  EXPECT_EQ(done.provider_name, "openai");
  EXPECT_EQ(done.request_model, "gpt-x");
  EXPECT_EQ(done.request_temperature, 0.5);
  EXPECT_EQ(done.request_max_tokens, 900);
  EXPECT_EQ(done.response_model, "gpt-x-2026");
  EXPECT_EQ(done.usage_input_tokens, 11);
  EXPECT_EQ(done.usage_output_tokens, 22);
  EXPECT_EQ(done.response_finish_reasons, R"(["stop","length"])");
  EXPECT_EQ(done.response_id, "resp_1");
  EXPECT_FALSE(done.purpose);
  EXPECT_FALSE(done.session_id);
  EXPECT_FALSE(done.error_type);
}

// With the trace exporter's consumer installed, the runner's span is current
// while held: the model call's span opened meanwhile is its child, and the
// exported "chat" span carries the request's fields.
TEST(InferenceTelemetryTest, TheRunnersSpanIsTheParentOfWhatOpensWhileItIsHeld) {
  std::vector<otel::span::FinishedSpan> finished;
  const auto consumer = otel::span::add_consumer([&](const otel::span::FinishedSpan& s) { finished.push_back(s); });
  fakes::ScriptedProvider provider("openai");
  otel::span::SpanTiming inner;
  {
    auto span = ChatSpanTelemetry().open_span(provider, ModelConfig("gpt-x"));
    inner = otel::span::begin();
  }
  otel::span::remove_consumer(consumer);
  EXPECT_EQ(otel::span::current(), nullptr);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].name, "chat");
  EXPECT_EQ(inner.parent, finished[0].timing.context.span_id);
  EXPECT_EQ(inner.context.trace_id, finished[0].timing.context.trace_id);
  ASSERT_GE(finished[0].attributes.size(), 3u);
  EXPECT_EQ(finished[0].attributes[2].key, "gen_ai.request.model");
  EXPECT_EQ(std::get<std::string>(finished[0].attributes[2].value), "gpt-x");
}

TEST(InferenceTelemetryTest, AbsentSettingsAndCountsLeaveTheirFieldsEmpty) {
  SpanRecorder recorder;
  fakes::ScriptedProvider provider;
  auto span = inference_span(provider, ModelConfig("m"));
  record_chat_usage(span, conversation::ProviderUsage("m-reply", conversation::Usage{}));
  EXPECT_FALSE(span.request_temperature);
  EXPECT_FALSE(span.request_max_tokens);
  EXPECT_EQ(span.response_model, "m-reply");
  EXPECT_FALSE(span.usage_input_tokens);
  EXPECT_FALSE(span.usage_output_tokens);
  EXPECT_FALSE(span.response_finish_reasons);
  EXPECT_FALSE(span.response_id);
}

TEST(InferenceTelemetryTest, TheOperationSpanNamesItsPurposeAndSession) {
  SpanRecorder recorder;
  fakes::ScriptedProvider provider;
  auto span = chat_span(provider, ModelConfig("m"), "20261228_1", "compaction");
  EXPECT_EQ(span.operation_name, "chat");
  EXPECT_EQ(span.purpose, "compaction");
  EXPECT_EQ(span.session_id, "20261228_1");
}

TEST(InferenceTelemetryTest, WithoutASinkSpansAreDisabledAndRecordNothing) {
  fakes::ScriptedProvider provider;
  auto span = inference_span(provider, ModelConfig("m"));
  record_chat_usage(span, conversation::ProviderUsage("m", conversation::Usage{1, 2, 3, {}, {}}));
  EXPECT_FALSE(span.enabled);
  EXPECT_FALSE(span.response_model);
  EXPECT_FALSE(span.usage_input_tokens);

  // A sink installed later does not see a span that was opened without one.
  SpanRecorder recorder;
  finish_chat_span(span);
  EXPECT_TRUE(recorder.spans.empty());
}

TEST(InferenceTelemetryTest, FinishReasonsThatAreNoTextRecordNothing) {
  SpanRecorder recorder;
  fakes::ScriptedProvider provider;
  auto span = inference_span(provider, ModelConfig("m"));
  conversation::ProviderUsage usage("m", conversation::Usage{});
  usage.finish_reasons = std::vector<std::string>{"\xff\xfe"};
  record_chat_usage(span, usage);
  EXPECT_FALSE(span.response_finish_reasons);
  EXPECT_EQ(span.response_model, "m");
}

TEST(InferenceTelemetryTest, TheRunnerHandsEachModelCallsSpanOverWithItsUsage) {
  SpanRecorder recorder;
  auto provider = std::make_shared<fakes::ScriptedProvider>("openai");
  provider->replies = {fakes::ScriptedProvider::Reply{std::vector<provider_types::MessageStreamItem>{
      provider_types::MessageStreamChunk(conversation::Message::assistant().with_text("hi"), std::nullopt),
      provider_types::MessageStreamChunk(std::nullopt,
                                         conversation::ProviderUsage("gpt-x-1", conversation::Usage{3, 4, 7, {}, {}})),
  }}};
  NuvexInferenceRunner runner(provider, ModelConfig("gpt-x"), nullptr, std::make_shared<ChatSpanTelemetry>());
  session::Session session;
  session.id = "20261228_9";
  const conversation::Conversation conversation({conversation::Message::user().with_text("hello")});
  auto channel = agent_engine::make_event_channel({}, 64);

  auto answer = runner.infer(session, conversation, {}, channel.emitter);

  ASSERT_TRUE(answer && *answer) << (answer ? "" : answer.error().full_message());
  ASSERT_EQ(recorder.spans.size(), 1u);
  EXPECT_EQ(recorder.spans[0].provider_name, "openai");
  EXPECT_EQ(recorder.spans[0].request_model, "gpt-x");
  EXPECT_EQ(recorder.spans[0].response_model, "gpt-x-1");
  EXPECT_EQ(recorder.spans[0].usage_output_tokens, 4);
  EXPECT_FALSE(recorder.spans[0].error_type);
}

}  // namespace
}  // namespace nuvex::turn::machine::inference
