#include "provider_types/formats/ollama_stream.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include <fmt/format.h>

#include "base/regex.hpp"
#include "fakes/sse_replay.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::formats::ollama {
namespace {

using fakes::chunks_of;
using fakes::lines_of;
using fakes::sse;

using base::Json;
using conversation::Message;
using conversation::MessageContentBlock;
using conversation::ProviderUsage;
using conversation::Usage;
using provider_types::MessageStream;
using provider_types::MessageStreamItem;
using provider_types::ProviderError;

// ---- Describing stream items ----------------------------------------------
//
// One line of text per item, the creation time left out. Ids this side makes
// up are random: a message id "msg_<uuid>" reads "msg_<new>" and a call id
// "<new>", and each made-up call id must differ from the others of the run.

bool is_uuid_v4(std::string_view id) {
  static const auto re =
      base::Regex::compile("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$").value();
  return re.is_match(id);
}

struct Describer {
  std::set<std::string> made_up_ids;

  std::string operator()(const MessageStreamItem& item) {
    if (!item) return "error " + item.error().debug();
    std::string out;
    if (item->first) {
      Json m = to_json(*item->first);
      m.erase("created");
      if (m.contains("id") && m["id"].is_string()) {
        const std::string id = m["id"];
        if (id.starts_with("msg_") && is_uuid_v4(std::string_view(id).substr(4))) m["id"] = "msg_<new>";
      }
      for (auto& block : m["content"]) {
        if (block["type"] != "toolRequest" || !is_uuid_v4(block["id"].get<std::string>())) continue;
        EXPECT_TRUE(made_up_ids.insert(block["id"].get<std::string>()).second) << "an id given twice";
        block["id"] = "<new>";
      }
      out += "message " + base::to_compact(m);
    }
    if (item->second) {
      const ProviderUsage& u = *item->second;
      Json usage = Json::object();
      usage["model"] = u.model;
      usage["usage"] = to_json(u.usage);
      usage["response_id"] = u.response_id ? Json(*u.response_id) : Json();
      usage["finish_reasons"] = u.finish_reasons ? Json(*u.finish_reasons) : Json();
      out += (out.empty() ? "" : " + ") + std::string("usage ") + base::to_compact(usage);
    }
    return out.empty() ? "nothing" : out;
  }
};

std::string item(std::optional<Message> message, std::optional<ProviderUsage> usage = std::nullopt) {
  return Describer{}(MessageStreamItem(std::pair(std::move(message), std::move(usage))));
}
std::string error_item(ProviderError error) {
  return Describer{}(MessageStreamItem(std::unexpected(std::move(error))));
}

Message msg(std::optional<std::string> id, std::vector<MessageContentBlock> blocks, bool limit = false) {
  Message m = Message::assistant();
  m.id = std::move(id);
  m.content = std::move(blocks);
  m.metadata.output_token_limit_reached = limit;
  return m;
}

MessageContentBlock text(std::string t) { return MessageContentBlock::text(std::move(t)); }
MessageContentBlock thinking(std::string t) { return MessageContentBlock::thinking(std::move(t), ""); }

// A call read from text: its id is made up here.
MessageContentBlock text_call(std::string name, Json args) {
  mcp::CallToolRequestParams params;
  params.name = std::move(name);
  params.arguments = std::move(args);
  return conversation::ToolRequest{"<new>", params, std::nullopt, std::nullopt};
}

MessageContentBlock native_call(std::string id, std::string name, std::int32_t index) {
  mcp::CallToolRequestParams params;
  params.name = std::move(name);
  params.arguments = Json::object();
  return MessageContentBlock::tool_request_with_provider_index(std::move(id), params, std::nullopt, index);
}

ProviderUsage usage(std::string model, Usage counts, std::optional<std::string> id, std::optional<std::string> finish) {
  ProviderUsage u(std::move(model), counts);
  u.response_id = std::move(id);
  if (finish) u.finish_reasons = std::vector<std::string>{*finish};
  return u;
}

Usage counts(std::int32_t in, std::int32_t out) { return Usage{in, out, in + out, std::nullopt, std::nullopt}; }

// ---- Feeding the decoder ----------------------------------------------------

std::vector<std::string> drain(MessageStream stream) {
  Describer describe;
  std::vector<std::string> out;
  while (auto next = stream.next()) out.push_back(describe(*next));
  return out;
}

std::vector<std::string> decode(const std::string& body) {
  return drain(response_to_streaming_message(chunks_of(body, body.size() + 1)));
}

// A chunk of reply text under the id "r".
std::string content(std::string_view text, std::string_view finish = "") {
  Json chunk = {{"id", "r"}, {"model", "m"}, {"choices", Json::array({{{"delta", {{"content", text}}}}})}};
  if (!finish.empty()) chunk["choices"][0]["finish_reason"] = finish;
  return base::to_compact(chunk);
}

constexpr std::string_view kUsageChunk =
    R"({"id":"r","model":"m","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4}})";

// ---- Recorded transcripts ---------------------------------------------------

TEST(OllamaStream, RecordedTranscriptsDecodeAlikeWhereverTheBodyIsCut) {
  struct Transcript {
    std::string file;
    std::vector<std::string> expected;
  };
  const std::vector<Transcript> transcripts = {
      // The "<func" piece waits for the next one, which completes the tag:
      // neither is shown, and the text before them is not sent twice.
      {"ollama_call_split.sse",
       {item(msg("chatcmpl-1", {text("I'll read it. ")})),
        item(std::nullopt, usage("qwen3", counts(30, 12), "chatcmpl-1", "stop")),
        item(msg(std::nullopt, {text_call("read_file", {{"path", "/tmp/a"}})}))}},
      // Never closed: the held text comes back as it was, with the usage and
      // the output-limit flag of the messages held with it.
      {"ollama_unclosed_tag.sse",
       {item(msg("msg_<new>", {text("Let me check.\n<function=read_file>\n<parameter=path>/a</parameter>")}, true),
             usage("qwen3", counts(8, 16), "chatcmpl-2", "length"))}},
      // Text that only looks like the start of a tag waits one piece, then goes
      // on unchanged; reasoning is never held.
      {"ollama_plain_text.sse",
       {item(msg("chatcmpl-3", {thinking("Compare them.")})), item(msg("chatcmpl-3", {text("Compare x ")})),
        item(msg("chatcmpl-3", {text("<y and <f")})), item(msg("chatcmpl-3", {text("or> loops.")})),
        item(std::nullopt, usage("llama3.2", counts(5, 9), "chatcmpl-3", "stop"))}},
  };
  for (const auto& t : transcripts) {
    const std::string body = fakes::read_sse_fixture(t.file);
    ASSERT_FALSE(body.empty()) << t.file;
    for (std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64}, body.size()})
      EXPECT_EQ(drain(response_to_streaming_message(chunks_of(body, size))), t.expected)
          << t.file << " in chunks of " << size;
    EXPECT_EQ(drain(response_to_streaming_message_from_lines(lines_of(body))), t.expected) << t.file << " as lines";
  }
}

// ---- Holding text back ------------------------------------------------------

TEST(OllamaStream, TheCallMessageHoldsOnlyLeadingTextNotShownYet) {
  // Nothing shown before the tag: the whole leading text, trimmed.
  EXPECT_EQ(
      decode(sse({content("Sure.\n<function=a></function>\n"), content("<function=b><parameter=k>1</parameter>"),
                  content("</function>", "stop")})),
      (std::vector<std::string>{
          item(std::nullopt, usage("m", Usage{}, "r", "stop")),
          item(msg(std::nullopt, {text("Sure."), text_call("a", Json::object()), text_call("b", {{"k", "1"}})}))}));
  // Part of it shown: the rest follows it, white space between the two kept.
  EXPECT_EQ(decode(sse({content("Looking."), content("\n\nNow reading: <fun"), content("ction=a></function>"),
                        std::string(kUsageChunk)})),
            (std::vector<std::string>{
                item(msg("r", {text("Looking.")})), item(std::nullopt, usage("m", counts(3, 4), "r", std::nullopt)),
                item(msg(std::nullopt, {text("\n\nNow reading:"), text_call("a", Json::object())}))}));
  // Only white space shown: what follows it still goes on verbatim.
  EXPECT_EQ(decode(sse({content(" \n"), content("\nok <function=a></function>")})),
            (std::vector<std::string>{item(msg("r", {text(" \n")})),
                                      item(std::nullopt, usage("m", Usage{}, "r", std::nullopt)),
                                      item(msg(std::nullopt, {text("\nok"), text_call("a", Json::object())}))}));
}

TEST(OllamaStream, OtherMessagesPassWhileTextIsHeld) {
  const auto native =
      R"({"id":"r","choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"t","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})";
  EXPECT_EQ(decode(sse({content("<function=a>"), native, content("</function>")})),
            (std::vector<std::string>{item(msg("r", {native_call("c1", "t", 0)})),
                                      item(std::nullopt, usage("m", Usage{}, "r", "tool_calls")),
                                      item(msg(std::nullopt, {text_call("a", Json::object())}))}));
}

TEST(OllamaStream, EveryUsageReachesTheCallerOnce) {
  // The usage rode on a held message: the closing message carries it.
  EXPECT_EQ(
      decode(sse(
          {content("<function=a></function>"),
           R"({"id":"r","model":"m","choices":[{"delta":{"content":" "},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":4}})"})),
      (std::vector<std::string>{
          item(msg(std::nullopt, {text_call("a", Json::object())}), usage("m", counts(3, 4), "r", "stop"))}));
  // Passed on already: not again.
  EXPECT_EQ(decode(sse({content("<function=a></function>"), std::string(kUsageChunk)})),
            (std::vector<std::string>{item(std::nullopt, usage("m", counts(3, 4), "r", std::nullopt)),
                                      item(msg(std::nullopt, {text_call("a", Json::object())}))}));
}

TEST(OllamaStream, APartialTagAtTheEndGoesOutAsItIs) {
  EXPECT_EQ(decode(sse({content("a"), content("<fun", "stop")})),
            (std::vector<std::string>{item(msg("r", {text("a")})), item(msg("r", {text("<fun")})),
                                      item(std::nullopt, usage("m", Usage{}, "r", "stop"))}));
}

TEST(OllamaStream, ErrorsEndTheStreamWithoutTheClosingMessage) {
  // Held text is dropped with the failed reply; waiting text goes out first.
  const auto failed = decode(sse({content("<function=a></function>"), "{oops"}));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].starts_with("error ")) << failed[0];
  auto body = [](std::string first) {
    std::vector<base::Result<std::string>> items;
    items.emplace_back(std::move(first));
    items.emplace_back(std::unexpected(base::Error("connection reset")));
    return base::Stream<base::Result<std::string>>::from_vector(std::move(items));
  };
  EXPECT_EQ(drain(response_to_streaming_message(body(sse({content("x <fun")})))),
            (std::vector<std::string>{item(msg("r", {text("x <fun")})),
                                      error_item(ProviderError::stream_decode_error("connection reset"))}));
  EXPECT_EQ(drain(response_to_streaming_message(body(sse({content("<function=a></function>")})))),
            (std::vector<std::string>{error_item(ProviderError::stream_decode_error("connection reset"))}));
}

TEST(OllamaStream, ACancelledPullMakesNothingOfHeldText) {
  base::CancellationToken cancelled;
  cancelled.cancel();
  auto stream = response_to_streaming_message(chunks_of(sse({content("<function=a></function>")}), 5));
  EXPECT_FALSE(stream.next(cancelled));
  EXPECT_EQ(drain(std::move(stream)),
            (std::vector<std::string>{item(std::nullopt, usage("m", Usage{}, "r", std::nullopt)),
                                      item(msg(std::nullopt, {text_call("a", Json::object())}))}));
}

}  // namespace
}  // namespace nuvex::formats::ollama
