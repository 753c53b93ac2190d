#include "provider_types/formats/openai_responses_records.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace nuvex::formats {

namespace {

using base::invalid_type;
using base::missing_field;

// Where each of `keys` sits in `object` (nullptr when absent), found in one
// walk over the members.
template <std::size_t N>
std::array<Json*, N> members(Json& object, const std::array<std::string_view, N>& keys) {
  std::array<Json*, N> found{};
  for (auto& [k, m] : object.get_ref<Json::object_t&>())
    for (std::size_t i = 0; i < N; ++i)
      if (!found[i] && k == keys[i]) {
        found[i] = &m;
        break;
      }
  return found;
}

Result<void> expect_object(const Json& v, std::string_view what) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, what));
  return {};
}

template <class T>
Result<T> required(Json* v, std::string_view key) {
  if (!v) return std::unexpected(missing_field(key));
  return from_json(*v, Tag<T>{});
}

template <class T>
Result<std::optional<T>> optional(Json* v) {
  if (!base::present(v)) return std::optional<T>();
  return std::optional<T>(NUVEX_TRY(from_json(*v, Tag<T>{})));
}

// A list whose missing key reads as empty; null is still refused.
template <class T>
Result<std::vector<T>> list_or_empty(Json* v) {
  if (!v) return std::vector<T>();
  return from_json(*v, Tag<std::vector<T>>{});
}

Result<std::string> required_string(Json* v, std::string_view key) { return base::take_required_string(v, key); }
Result<std::optional<std::string>> optional_string(Json* v) { return base::take_optional_string(v); }

// The index of the variant named by the object's "type" in `tags`.
template <std::size_t N>
Result<std::size_t> variant_index(Json* type, const std::array<std::string_view, N>& tags) {
  if (!type) return std::unexpected(missing_field("type"));
  if (!type->is_string()) return std::unexpected(invalid_type(*type, "variant identifier"));
  const auto& name = type->get_ref<const std::string&>();
  const auto it = std::ranges::find(tags, name);
  if (it == tags.end()) return std::unexpected(base::unknown_variant(name, std::span<const std::string_view>(tags)));
  return static_cast<std::size_t>(it - tags.begin());
}

constexpr std::array<std::string_view, 4> kContentTags = {"output_text", "refusal", "reasoning_text", "tool_call"};
constexpr std::array<std::string_view, 3> kItemTags = {"reasoning", "message", "function_call"};

template <class Content>
Result<OutputItem<Content>> read_output_item(Json& v, std::string_view what) {
  using Item = OutputItem<Content>;
  NUVEX_TRY(expect_object(v, what));
  auto [type, id, summary, status, role, content, call_id, name, arguments] =
      members<9>(v, {"type", "id", "summary", "status", "role", "content", "call_id", "name", "arguments"});
  switch (NUVEX_TRY(variant_index(type, kItemTags))) {
    case 0: {
      typename Item::Reasoning r;
      r.id = NUVEX_TRY(optional_string(id));
      r.summary = NUVEX_TRY(list_or_empty<SummaryText>(summary));
      return Item{std::move(r)};
    }
    case 1: {
      typename Item::Message m;
      m.id = NUVEX_TRY(optional_string(id));
      m.status = NUVEX_TRY(optional_string(status));
      m.role = NUVEX_TRY(required_string(role, "role"));
      m.content = NUVEX_TRY(required<std::vector<Content>>(content, "content"));
      return Item{std::move(m)};
    }
    default: {
      typename Item::FunctionCall f;
      f.id = NUVEX_TRY(optional_string(id));
      f.status = NUVEX_TRY(optional_string(status));
      f.call_id = NUVEX_TRY(optional_string(call_id));
      f.name = NUVEX_TRY(required_string(name, "name"));
      f.arguments = NUVEX_TRY(required_string(arguments, "arguments"));
      return Item{std::move(f)};
    }
  }
}

constexpr std::array<std::string_view, 17> kEventTags = {
    "response.created",
    "response.in_progress",
    "response.output_item.added",
    "response.content_part.added",
    "response.output_text.delta",
    "response.output_item.done",
    "response.content_part.done",
    "response.output_text.done",
    "response.completed",
    "response.incomplete",
    "response.failed",
    "response.function_call_arguments.delta",
    "response.function_call_arguments.done",
    "response.refusal.delta",
    "response.refusal.done",
    "error",
    "keepalive",
};

}  // namespace

Result<SummaryText> from_json(Json& v, Tag<SummaryText>) {
  NUVEX_TRY(expect_object(v, "struct SummaryText"));
  auto [text] = members<1>(v, {"text"});
  SummaryText out;
  out.text = NUVEX_TRY(required_string(text, "text"));
  return out;
}

Result<ResponseReasoningInfo> from_json(Json& v, Tag<ResponseReasoningInfo>) {
  NUVEX_TRY(expect_object(v, "struct ResponseReasoningInfo"));
  auto [effort, summary] = members<2>(v, {"effort", "summary"});
  ResponseReasoningInfo out;
  out.effort = NUVEX_TRY(optional_string(effort));
  out.summary = NUVEX_TRY(optional_string(summary));
  return out;
}

Result<InputTokensDetails> from_json(Json& v, Tag<InputTokensDetails>) {
  NUVEX_TRY(expect_object(v, "struct InputTokensDetails"));
  auto [cached, cache_write] = members<2>(v, {"cached_tokens", "cache_write_tokens"});
  InputTokensDetails out;
  out.cached_tokens = NUVEX_TRY(optional<std::int32_t>(cached));
  out.cache_write_tokens = NUVEX_TRY(optional<std::int32_t>(cache_write));
  return out;
}

Result<ResponseUsage> from_json(Json& v, Tag<ResponseUsage>) {
  NUVEX_TRY(expect_object(v, "struct ResponseUsage"));
  auto [input, output, total, details] =
      members<4>(v, {"input_tokens", "output_tokens", "total_tokens", "input_tokens_details"});
  ResponseUsage out;
  out.input_tokens = NUVEX_TRY(required<std::int32_t>(input, "input_tokens"));
  out.output_tokens = NUVEX_TRY(required<std::int32_t>(output, "output_tokens"));
  out.total_tokens = NUVEX_TRY(required<std::int32_t>(total, "total_tokens"));
  out.input_tokens_details = NUVEX_TRY(optional<InputTokensDetails>(details));
  return out;
}

Result<ResponseIncompleteDetails> from_json(Json& v, Tag<ResponseIncompleteDetails>) {
  NUVEX_TRY(expect_object(v, "struct ResponseIncompleteDetails"));
  auto [reason] = members<1>(v, {"reason"});
  ResponseIncompleteDetails out;
  out.reason = NUVEX_TRY(optional_string(reason));
  return out;
}

Result<ResponseContentBlock> from_json(Json& v, Tag<ResponseContentBlock>) {
  using B = ResponseContentBlock;
  NUVEX_TRY(expect_object(v, "internally tagged enum ResponseContentBlock"));
  auto [type, text, annotations, refusal, id, name, input] =
      members<7>(v, {"type", "text", "annotations", "refusal", "id", "name", "input"});
  switch (NUVEX_TRY(variant_index(type, kContentTags))) {
    case 0: {
      B::OutputText t;
      t.text = NUVEX_TRY(required_string(text, "text"));
      t.annotations = NUVEX_TRY(optional<std::vector<Json>>(annotations));
      return B{std::move(t)};
    }
    case 1: return B{B::Refusal{NUVEX_TRY(required_string(refusal, "refusal"))}};
    case 2: return B{B::ReasoningText{NUVEX_TRY(required_string(text, "text"))}};
    default: {
      B::ToolCall c;
      c.id = NUVEX_TRY(required_string(id, "id"));
      c.name = NUVEX_TRY(required_string(name, "name"));
      c.input = NUVEX_TRY(base::take_required_value(input, "input"));
      return B{std::move(c)};
    }
  }
}

Result<ContentBlockPart> from_json(Json& v, Tag<ContentBlockPart>) {
  using P = ContentBlockPart;
  NUVEX_TRY(expect_object(v, "internally tagged enum ContentBlockPart"));
  auto [type, text, annotations, logprobs, refusal, id, name, arguments] =
      members<8>(v, {"type", "text", "annotations", "logprobs", "refusal", "id", "name", "arguments"});
  switch (NUVEX_TRY(variant_index(type, kContentTags))) {
    case 0: {
      P::OutputText t;
      t.text = NUVEX_TRY(required_string(text, "text"));
      t.annotations = NUVEX_TRY(optional<std::vector<Json>>(annotations));
      t.logprobs = NUVEX_TRY(optional<std::vector<Json>>(logprobs));
      return P{std::move(t)};
    }
    case 1: return P{P::Refusal{NUVEX_TRY(required_string(refusal, "refusal"))}};
    case 2: return P{P::ReasoningText{NUVEX_TRY(required_string(text, "text"))}};
    default: {
      P::ToolCall c;
      c.id = NUVEX_TRY(required_string(id, "id"));
      c.name = NUVEX_TRY(required_string(name, "name"));
      c.arguments = NUVEX_TRY(required_string(arguments, "arguments"));
      return P{std::move(c)};
    }
  }
}

Result<ResponseOutputItem> from_json(Json& v, Tag<ResponseOutputItem>) {
  return read_output_item<ResponseContentBlock>(v, "internally tagged enum ResponseOutputItem");
}

Result<ResponseOutputItemInfo> from_json(Json& v, Tag<ResponseOutputItemInfo>) {
  return read_output_item<ContentBlockPart>(v, "internally tagged enum ResponseOutputItemInfo");
}

Result<ResponsesApiResponse> from_json(Json& v, Tag<ResponsesApiResponse>) {
  NUVEX_TRY(expect_object(v, "struct ResponsesApiResponse"));
  auto [id, object, created_at, status, model, output, reasoning, usage] =
      members<8>(v, {"id", "object", "created_at", "status", "model", "output", "reasoning", "usage"});
  ResponsesApiResponse out;
  out.id = NUVEX_TRY(required_string(id, "id"));
  out.object = NUVEX_TRY(required_string(object, "object"));
  out.created_at = NUVEX_TRY(required<std::int64_t>(created_at, "created_at"));
  out.status = NUVEX_TRY(required_string(status, "status"));
  out.model = NUVEX_TRY(required_string(model, "model"));
  out.output = NUVEX_TRY(required<std::vector<ResponseOutputItem>>(output, "output"));
  out.reasoning = NUVEX_TRY(optional<ResponseReasoningInfo>(reasoning));
  out.usage = NUVEX_TRY(optional<ResponseUsage>(usage));
  return out;
}

Result<ResponseMetadata> from_json(Json& v, Tag<ResponseMetadata>) {
  NUVEX_TRY(expect_object(v, "struct ResponseMetadata"));
  auto [id, object, created_at, status, model, output, usage, reasoning, incomplete] = members<9>(
      v, {"id", "object", "created_at", "status", "model", "output", "usage", "reasoning", "incomplete_details"});
  ResponseMetadata out;
  out.id = NUVEX_TRY(required_string(id, "id"));
  out.object = NUVEX_TRY(required_string(object, "object"));
  out.created_at = NUVEX_TRY(required<std::int64_t>(created_at, "created_at"));
  out.status = NUVEX_TRY(required_string(status, "status"));
  out.model = NUVEX_TRY(required_string(model, "model"));
  out.output = NUVEX_TRY(list_or_empty<ResponseOutputItemInfo>(output));
  out.usage = NUVEX_TRY(optional<ResponseUsage>(usage));
  out.reasoning = NUVEX_TRY(optional<ResponseReasoningInfo>(reasoning));
  out.incomplete_details = NUVEX_TRY(optional<ResponseIncompleteDetails>(incomplete));
  return out;
}

bool ResponsesStreamEvent::is_known_type(std::string_view type) {
  return std::ranges::find(kEventTags, type) != kEventTags.end();
}

Result<ResponsesStreamEvent> from_json(Json& v, Tag<ResponsesStreamEvent>) {
  using E = ResponsesStreamEvent;
  NUVEX_TRY(expect_object(v, "internally tagged enum ResponsesStreamEvent"));
  auto [type, seq, response, output_index, item, item_id, content_index, part, delta, logprobs, obfuscation, text,
        error, arguments, refusal] =
      members<15>(v, {"type", "sequence_number", "response", "output_index", "item", "item_id", "content_index", "part",
                      "delta", "logprobs", "obfuscation", "text", "error", "arguments", "refusal"});
  // Each variant reads its members in declaration order, so the first missing
  // or malformed one is the one reported.
  const auto snapshot_event = [&]<class T>(T e) -> Result<E> {
    e.sequence_number = NUVEX_TRY(required<std::int32_t>(seq, "sequence_number"));
    e.response = NUVEX_TRY(required<ResponseMetadata>(response, "response"));
    return E{std::move(e)};
  };
  const auto item_event = [&]<class T>(T e) -> Result<E> {
    e.sequence_number = NUVEX_TRY(required<std::int32_t>(seq, "sequence_number"));
    e.output_index = NUVEX_TRY(required<std::int32_t>(output_index, "output_index"));
    e.item = NUVEX_TRY(required<ResponseOutputItemInfo>(item, "item"));
    return E{std::move(e)};
  };
  // The members leading every event about one content part.
  const auto part_head = [&](auto& e) -> Result<void> {
    e.sequence_number = NUVEX_TRY(required<std::int32_t>(seq, "sequence_number"));
    e.item_id = NUVEX_TRY(required_string(item_id, "item_id"));
    e.output_index = NUVEX_TRY(required<std::int32_t>(output_index, "output_index"));
    e.content_index = NUVEX_TRY(required<std::int32_t>(content_index, "content_index"));
    return {};
  };
  const auto part_event = [&]<class T>(T e) -> Result<E> {
    NUVEX_TRY(part_head(e));
    e.part = NUVEX_TRY(required<ContentBlockPart>(part, "part"));
    return E{std::move(e)};
  };
  const auto call_head = [&](auto& e) -> Result<void> {
    e.sequence_number = NUVEX_TRY(required<std::int32_t>(seq, "sequence_number"));
    e.item_id = NUVEX_TRY(required_string(item_id, "item_id"));
    e.output_index = NUVEX_TRY(required<std::int32_t>(output_index, "output_index"));
    return {};
  };

  switch (NUVEX_TRY(variant_index(type, kEventTags))) {
    case 0: return snapshot_event(E::ResponseCreated{});
    case 1: return snapshot_event(E::ResponseInProgress{});
    case 2: return item_event(E::OutputItemAdded{});
    case 3: return part_event(E::ContentBlockPartAdded{});
    case 4: {
      E::OutputTextDelta e;
      NUVEX_TRY(part_head(e));
      e.delta = NUVEX_TRY(required_string(delta, "delta"));
      e.logprobs = NUVEX_TRY(optional<std::vector<Json>>(logprobs));
      e.obfuscation = NUVEX_TRY(optional_string(obfuscation));
      return E{std::move(e)};
    }
    case 5: return item_event(E::OutputItemDone{});
    case 6: return part_event(E::ContentBlockPartDone{});
    case 7: {
      E::OutputTextDone e;
      NUVEX_TRY(part_head(e));
      e.text = NUVEX_TRY(required_string(text, "text"));
      e.logprobs = NUVEX_TRY(optional<std::vector<Json>>(logprobs));
      return E{std::move(e)};
    }
    case 8: return snapshot_event(E::ResponseCompleted{});
    case 9: return snapshot_event(E::ResponseIncomplete{});
    case 10: {
      E::ResponseFailed e;
      e.sequence_number = NUVEX_TRY(required<std::int32_t>(seq, "sequence_number"));
      e.error = NUVEX_TRY(base::take_required_value(error, "error"));
      return E{std::move(e)};
    }
    case 11: {
      E::FunctionCallArgumentsDelta e;
      NUVEX_TRY(call_head(e));
      e.delta = NUVEX_TRY(required_string(delta, "delta"));
      e.obfuscation = NUVEX_TRY(optional_string(obfuscation));
      return E{std::move(e)};
    }
    case 12: {
      E::FunctionCallArgumentsDone e;
      NUVEX_TRY(call_head(e));
      e.arguments = NUVEX_TRY(required_string(arguments, "arguments"));
      return E{std::move(e)};
    }
    case 13: {
      E::RefusalDelta e;
      NUVEX_TRY(part_head(e));
      e.delta = NUVEX_TRY(required_string(delta, "delta"));
      return E{std::move(e)};
    }
    case 14: {
      E::RefusalDone e;
      NUVEX_TRY(part_head(e));
      e.refusal = NUVEX_TRY(required_string(refusal, "refusal"));
      return E{std::move(e)};
    }
    case 15: return E{E::Error{NUVEX_TRY(base::take_required_value(error, "error"))}};
    default: return E{E::Keepalive{NUVEX_TRY(optional<std::int32_t>(seq))}};
  }
}

}  // namespace nuvex::formats
