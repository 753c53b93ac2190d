// The span model: ids and parents from the task's current span, the hand-off
// to another thread, the consumers, events logged inside a span, and the
// plain records reaching the consumers with their fields.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/otel/hook_span.hpp"
#include "core/otel/provider_span.hpp"
#include "core/otel/span/span.hpp"
#include "core/otel/tool_span.hpp"

namespace nuvex::otel::span {
namespace {

class Consumed {
 public:
  Consumed() : id_(add_consumer([this](const FinishedSpan& s) { spans.push_back(s); })) {}
  ~Consumed() { remove_consumer(id_); }
  std::vector<FinishedSpan> spans;

 private:
  std::size_t id_;
};

const AttributeValue* attribute(const FinishedSpan& s, std::string_view key) {
  for (const auto& a : s.attributes)
    if (a.key == key) return &a.value;
  return nullptr;
}

TEST(SpanModel, ChildrenShareTheTraceOfTheCurrentSpanAndARootStartsANewOne) {
  const SpanTiming root = begin();
  EXPECT_FALSE(root.parent);
  SpanTiming child;
  SpanTiming from_thread;
  {
    const Scope scope(&root.context);
    child = begin();
    // Work handed to another thread carries the scope along.
    std::thread([&, parent = capture()] {
      const Scope carried(parent);
      from_thread = begin();
    }).join();
  }
  EXPECT_EQ(child.context.trace_id, root.context.trace_id);
  EXPECT_EQ(child.parent, root.context.span_id);
  EXPECT_NE(child.context.span_id, root.context.span_id);
  EXPECT_EQ(from_thread.context.trace_id, root.context.trace_id);
  EXPECT_EQ(from_thread.parent, root.context.span_id);

  // Outside the scope nothing is current again: the next span is a new root.
  EXPECT_EQ(current(), nullptr);
  const SpanTiming next = begin();
  EXPECT_FALSE(next.parent);
  EXPECT_NE(next.context.trace_id, root.context.trace_id);
  // And a thread that captured nothing has no parent either.
  std::thread([&] { EXPECT_EQ(current(), nullptr); }).join();
}

TEST(SpanModel, FinishedSpansReachEveryConsumerWithTheEventsLoggedInside) {
  Consumed first;
  Consumed second;
  FinishedSpan s;
  s.name = "work";
  s.timing = begin();
  add_event(s.timing.context, {"inside", now_unix_nano(), {{"k", std::string("v")}}});
  finish(s);
  ASSERT_EQ(first.spans.size(), 1u);
  ASSERT_EQ(second.spans.size(), 1u);
  const auto& got = first.spans[0];
  EXPECT_GT(got.timing.end_unix_nano, 0);
  EXPECT_GE(got.timing.end_unix_nano, got.timing.start_unix_nano);
  ASSERT_EQ(got.events.size(), 1u);
  EXPECT_EQ(got.events[0].name, "inside");

  // Events of a span that finished are not kept for anyone.
  add_event(s.timing.context, {"late", now_unix_nano(), {}});
  finish(s);
  EXPECT_TRUE(first.spans[1].events.empty());
}

TEST(SpanModel, WithoutAConsumerRecordsAreNotFilledAndNothingIsKept) {
  EXPECT_FALSE(has_consumers());
  EXPECT_FALSE(otel::provider_spans_enabled());
  const SpanTiming t = begin();
  add_event(t.context, {"nobody", now_unix_nano(), {}});
  Consumed late;
  finish(FinishedSpan{"x", t, {}, {}, false});
  ASSERT_EQ(late.spans.size(), 1u);
  EXPECT_TRUE(late.spans[0].events.empty());
}

TEST(SpanModel, TheProviderSpanKeepsItsFieldsAndSkipsTheUnsetOnes) {
  Consumed consumed;
  ASSERT_TRUE(otel::provider_spans_enabled());
  otel::ProviderSpan p;
  p.timing = begin();
  p.session_id = "s1";
  p.conversation_id = "s1";
  p.provider_name = "openai";
  p.request_model = "gpt-4o";
  p.usage_input_tokens = 3;
  otel::record_provider_span(p);
  ASSERT_EQ(consumed.spans.size(), 1u);
  const auto& s = consumed.spans[0];
  EXPECT_EQ(s.name, "stream_response_from_provider");
  EXPECT_EQ(std::get<std::string>(*attribute(s, "gen_ai.request.model")), "gpt-4o");
  EXPECT_EQ(std::get<std::string>(*attribute(s, "gen_ai.provider.name")), "openai");
  EXPECT_EQ(std::get<std::int64_t>(*attribute(s, "gen_ai.usage.input_tokens")), 3);
  EXPECT_EQ(std::get<bool>(*attribute(s, "gen_ai.request.stream")), true);
  EXPECT_EQ(attribute(s, "gen_ai.usage.output_tokens"), nullptr);
  EXPECT_EQ(attribute(s, "gen_ai.request.temperature"), nullptr);
  EXPECT_GT(s.timing.end_unix_nano, 0);
}

TEST(SpanModel, AHookRunInsideAToolCallIsTheCallsChild) {
  Consumed consumed;
  {
    auto tool = otel::open_tool_span("s1", "developer__shell", "call-1");
    tool->error_type = "tool_error";
    const otel::CurrentToolSpan current_tool(tool);
    otel::HookSpan hook;
    hook.event = "PostToolUse";
    otel::export_hook_span(hook);
  }
  ASSERT_EQ(consumed.spans.size(), 2u);
  const auto& hook = consumed.spans[0];
  const auto& tool = consumed.spans[1];
  EXPECT_EQ(hook.name, "execute_hook");
  EXPECT_EQ(tool.name, "dispatch_tool_call");
  EXPECT_EQ(hook.timing.parent, tool.timing.context.span_id);
  EXPECT_EQ(hook.timing.context.trace_id, tool.timing.context.trace_id);
  EXPECT_FALSE(tool.timing.parent);
  EXPECT_TRUE(tool.error);
  EXPECT_FALSE(hook.error);
  EXPECT_EQ(std::get<std::string>(*attribute(tool, "gen_ai.tool.name")), "developer__shell");
  EXPECT_EQ(current(), nullptr);
}

}  // namespace
}  // namespace nuvex::otel::span
