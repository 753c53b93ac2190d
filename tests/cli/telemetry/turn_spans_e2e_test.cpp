// `nuvex run -t hi` against a loopback model with spans exported to a
// loopback collector: the turn's "reply" span is the root of one trace that
// holds the loop's span, the model call and the tool calls, on either
// engine, and message content goes on the spans only under capture.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "cli/session/e2e/loopback_model.hpp"
#include "fakes/otlp_collector.hpp"
#include "fakes/scripted_openai_server.hpp"

namespace nuvex::cli {
namespace {

using fakes::OtlpSpan;

constexpr const char* kCapture = "OTEL_INSTRUMENTATION_GENAI_CAPTURE_MESSAGE_CONTENT";

class TurnSpans : public LoopbackModel {
 protected:
  std::vector<OtlpSpan> run(std::vector<std::string> args, testing::EnvList env = {}) {
    fakes::OtlpCollector collector;
    env.emplace_back("OTEL_EXPORTER_OTLP_ENDPOINT", collector.origin());
    env.emplace_back("OTEL_EXPORTER_OTLP_PROTOCOL", "http/json");
    for (const char* name : {"OTEL_SDK_DISABLED", "OTEL_EXPORTER_OTLP_HEADERS", "OTEL_RESOURCE_ATTRIBUTES",
                             "OTEL_TRACES_EXPORTER", "NUVEX_STATE_MACHINE", kCapture})
      if (std::none_of(env.begin(), env.end(), [&](const auto& e) { return e.first == name; }))
        env.emplace_back(name, "");
    const auto out = nuvex(std::move(args), std::move(env));
    EXPECT_EQ(out.status, 0) << out.err;
    return collector.spans();
  }

  // A tool call to a turn's first model call (the one that offers tools and
  // has no tool result yet), then the default text answer.
  void answer_with_a_tool_call() {
    answer_ = [](const httplib::Request& req, httplib::Response& res) {
      const auto body = base::Json::parse(req.body);
      if (!body.value("stream", false) || !body.contains("tools")) return false;
      for (const auto& message : body["messages"])
        if (message.value("role", "") == "tool") return false;
      res.set_content(fakes::OpenAiReply::tool_call("call_1", "developer__shell", R"({"command":"echo hi"})").body,
                      "text/event-stream");
      return true;
    };
  }

  static const OtlpSpan& named(const std::vector<OtlpSpan>& spans, std::string_view name) {
    const auto found = std::find_if(spans.begin(), spans.end(), [&](const OtlpSpan& s) { return s.name == name; });
    if (found == spans.end()) {
      std::string names;
      for (const auto& s : spans) names += s.name + " ";
      ADD_FAILURE() << "no span " << name << " among: " << names;
      static const OtlpSpan none;
      return none;
    }
    return *found;
  }

  // The names from `span` up to its root, by the parent ids; all of one trace.
  static std::vector<std::string> ancestry(const std::vector<OtlpSpan>& spans, const OtlpSpan& span) {
    std::map<std::string, const OtlpSpan*> by_id;
    for (const auto& s : spans) by_id[s.span_id] = &s;
    std::vector<std::string> names{span.name};
    const OtlpSpan* at = &span;
    while (!at->parent_span_id.empty()) {
      const auto parent = by_id.find(at->parent_span_id);
      if (parent == by_id.end()) {
        names.push_back("(missing parent)");
        break;
      }
      EXPECT_EQ(parent->second->trace_id, span.trace_id);
      at = parent->second;
      names.push_back(at->name);
    }
    return names;
  }

  static bool has(const OtlpSpan& span, const char* key) { return span.attributes.count(key) > 0; }
};

using Names = std::vector<std::string>;

// A turn of two model calls with a tool call between them.
TEST_F(TurnSpans, TheModelCallsAreInTheTraceOfTheReplyWithTheTurnsFields) {
  answer_with_a_tool_call();
  const auto spans = run({"run", "-t", "hi", "--no-profile", "--with-builtin", "developer"}, {{"NUVEX_MODE", "auto"}});
  const auto& reply = named(spans, "reply");
  EXPECT_EQ(reply.parent_span_id, "");
  std::size_t calls = 0;
  for (const auto& s : spans) {
    EXPECT_EQ(s.trace_id, reply.trace_id) << s.name;
    if (s.name != "stream_response_from_provider") continue;
    ++calls;
    EXPECT_EQ(ancestry(spans, s), (Names{"stream_response_from_provider", "reply_stream", "reply"}));
  }
  EXPECT_EQ(calls, 2u);
  EXPECT_EQ(ancestry(spans, named(spans, "dispatch_tool_call")),
            (Names{"dispatch_tool_call", "reply_stream", "reply"}));

  EXPECT_EQ(reply.attributes.at("gen_ai.operation.name"), "invoke_agent");
  EXPECT_EQ(reply.attributes.at("gen_ai.agent.name"), "nuvex");
  EXPECT_FALSE(reply.attributes.at("session.id").get<std::string>().empty());
  // Summed over the turn's two calls.
  EXPECT_EQ(reply.attributes.at("gen_ai.usage.input_tokens"), 6);
  EXPECT_EQ(reply.attributes.at("gen_ai.usage.output_tokens"), 4);
  const auto& loop = named(spans, "reply_stream");
  EXPECT_EQ(loop.attributes.at("session.id"), reply.attributes.at("session.id"));
  EXPECT_EQ(loop.attributes.at("gen_ai.conversation.id"), reply.attributes.at("session.id"));
  EXPECT_EQ(loop.attributes.at("session.agent_type"), "nuvex");
  EXPECT_EQ(loop.attributes.at("gen_ai.request.model"), "gpt-4o");
  EXPECT_EQ(loop.attributes.at("gen_ai.provider.name"), "openai");
  EXPECT_EQ(loop.attributes.at("gen_ai.usage.output_tokens"), 4);

  // Without capture no message content goes anywhere.
  for (const auto& s : spans) {
    SCOPED_TRACE(s.name);
    for (const char* key : {"gen_ai.input.messages", "gen_ai.output.messages", "trace_input", "trace_output",
                            "user_message", "gen_ai.tool.call.arguments", "gen_ai.tool.call.result", "output"})
      EXPECT_FALSE(has(s, key)) << key;
  }
}

TEST_F(TurnSpans, UnderCaptureTheSpansCarryTheMessageTexts) {
  const auto spans = run({"run", "-t", "hi", "--no-profile"}, {{kCapture, "true"}});
  const auto& call = named(spans, "stream_response_from_provider");
  EXPECT_EQ(call.attributes.at("gen_ai.output.messages"),
            R"([{"role":"assistant","parts":[{"type":"text","content":"Hello"}],"finish_reason":"stop"}])");
  const auto input = base::Json::parse(call.attributes.at("gen_ai.input.messages").get<std::string>());
  ASSERT_TRUE(input.is_array() && !input.empty()) << input;
  // The user's text and the turn context after it: one merged text part.
  const auto& last = input.back();
  EXPECT_EQ(last["role"], "user");
  ASSERT_EQ(last["parts"].size(), 1u) << last;
  EXPECT_EQ(last["parts"][0]["type"], "text");
  EXPECT_TRUE(last["parts"][0]["content"].get<std::string>().starts_with("hi<turn-context>")) << last;

  const auto& reply = named(spans, "reply");
  EXPECT_EQ(reply.attributes.at("user_message"), "hi");
  EXPECT_EQ(reply.attributes.at("trace_input"), "hi");
  EXPECT_EQ(reply.attributes.at("gen_ai.input.messages"), R"([{"role":"user","content":"hi"}])");
  EXPECT_EQ(reply.attributes.at("trace_output"), "Hello");
  EXPECT_EQ(reply.attributes.at("gen_ai.output.messages"),
            R"([{"role":"assistant","content":"Hello","finish_reason":"stop"}])");
  const auto& loop = named(spans, "reply_stream");
  EXPECT_EQ(loop.attributes.at("gen_ai.input.messages"), R"([{"role":"user","content":"hi"}])");
  EXPECT_EQ(loop.attributes.at("gen_ai.output.messages"), reply.attributes.at("gen_ai.output.messages"));
}

TEST_F(TurnSpans, AToolCallIsInTheSameTraceWithItsArgumentsAndResultUnderCapture) {
  answer_with_a_tool_call();
  const auto spans = run({"run", "-t", "hi", "--no-profile", "--with-builtin", "developer"},
                         {{kCapture, "true"}, {"NUVEX_MODE", "auto"}});
  const auto& tool = named(spans, "dispatch_tool_call");
  EXPECT_EQ(ancestry(spans, tool), (Names{"dispatch_tool_call", "reply_stream", "reply"}));
  EXPECT_EQ(tool.attributes.at("gen_ai.tool.name"), "shell");
  EXPECT_EQ(tool.attributes.at("gen_ai.tool.call.arguments"), R"({"command":"echo hi"})");
  const auto output = base::Json::parse(tool.attributes.at("output").get<std::string>());
  EXPECT_EQ(output["status"], "success") << output;
  EXPECT_EQ(base::Json::parse(tool.attributes.at("gen_ai.tool.call.result").get<std::string>()), output["value"]);
  // The answer that asked for it.
  const auto calls = std::count_if(spans.begin(), spans.end(),
                                   [](const OtlpSpan& s) { return s.name == "stream_response_from_provider"; });
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(std::any_of(spans.begin(), spans.end(), [](const OtlpSpan& s) {
    return s.name == "stream_response_from_provider" &&
           s.attributes.at("gen_ai.output.messages").get<std::string>().find(R"("finish_reason":"tool_call")") !=
               std::string::npos;
  }));
}

TEST_F(TurnSpans, TheStateMachineTurnPutsItsChatSpansAndToolCallsInTheTraceOfTheReply) {
  answer_with_a_tool_call();
  const auto spans = run({"run", "-t", "hi", "--no-profile", "--with-builtin", "developer"},
                         {{"NUVEX_STATE_MACHINE", "1"}, {kCapture, "true"}, {"NUVEX_MODE", "auto"}});
  const auto& reply = named(spans, "reply");
  EXPECT_EQ(reply.parent_span_id, "");
  std::size_t chats = 0;
  for (const auto& s : spans) {
    if (s.name == "chat") {
      ++chats;
      EXPECT_EQ(ancestry(spans, s), (Names{"chat", "reply"}));
    }
    if (s.name == "stream_response_from_provider") {
      EXPECT_EQ(ancestry(spans, s), (Names{"stream_response_from_provider", "chat", "reply"}));
    }
  }
  EXPECT_EQ(chats, 2u);
  bool tool_in_trace = false;
  for (const auto& s : spans)
    if (s.trace_id == reply.trace_id && s.attributes.count("gen_ai.tool.name") &&
        s.attributes.at("gen_ai.tool.name") == "shell")
      tool_in_trace = ancestry(spans, s).back() == "reply";
  EXPECT_TRUE(tool_in_trace);

  // The driver's account of the turn.
  EXPECT_EQ(reply.attributes.at("gen_ai.agent.name"), "nuvex");
  EXPECT_EQ(reply.attributes.at("trace_input"), "hi");
  EXPECT_EQ(reply.attributes.at("trace_output"), "Hello");
  EXPECT_EQ(reply.attributes.at("gen_ai.output.messages"),
            R"([{"role":"assistant","content":"Hello","finish_reason":"stop"}])");
  EXPECT_EQ(reply.attributes.at("gen_ai.usage.input_tokens"), 6);
  EXPECT_EQ(reply.attributes.at("gen_ai.usage.output_tokens"), 4);
}

}  // namespace
}  // namespace nuvex::cli
