#include "core/tool_monitor/repetition_inspector.hpp"

#include <limits>
#include <utility>

namespace nuvex::tool_monitor {

namespace {

using base::Json;
using tool_inspection::Block;
using tool_inspection::InspectionResult;

bool is_integer(const Json& v) { return v.is_number_integer(); }  // signed or unsigned

bool integers_equal(const Json& a, const Json& b) {
  const bool a_unsigned = a.is_number_unsigned();
  const bool b_unsigned = b.is_number_unsigned();
  if (a_unsigned && b_unsigned) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  if (!a_unsigned && !b_unsigned) return a.get<std::int64_t>() == b.get<std::int64_t>();
  // One signed, one unsigned: equal only when the signed one is not negative.
  const auto& s = a_unsigned ? b : a;
  const auto& u = a_unsigned ? a : b;
  const auto signed_value = s.get<std::int64_t>();
  return signed_value >= 0 && static_cast<std::uint64_t>(signed_value) == u.get<std::uint64_t>();
}

}  // namespace

bool json_values_identical(const Json& a, const Json& b) {
  if (is_integer(a) && is_integer(b)) return integers_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return a.get<bool>() == b.get<bool>();
    case Json::value_t::number_float: return a.get<double>() == b.get<double>();
    case Json::value_t::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!json_values_identical(a[i], b[i])) return false;
      return true;
    }
    case Json::value_t::object: {
      // Keys are unique within an object, so equal sizes and every member of
      // one found equal in the other is equality whatever the member order.
      if (a.size() != b.size()) return false;
      for (const auto& [key, value] : a.items()) {
        const auto it = b.find(key);
        if (it == b.end() || !json_values_identical(value, *it)) return false;
      }
      return true;
    }
    case Json::value_t::binary: return a.get_binary() == b.get_binary();
    default: return a == b;
  }
}

InternalToolCall InternalToolCall::from(const mcp::CallToolRequestParams& call) {
  return InternalToolCall{call.name, call.arguments ? *call.arguments : Json(nullptr)};
}

bool InternalToolCall::identical_to(const InternalToolCall& other) const {
  return name == other.name && json_values_identical(arguments, other.arguments);
}

bool RepetitionState::would_allow(const mcp::CallToolRequestParams& call) const {
  if (!max_repetitions_ || !last_call_) return true;
  if (last_call_->name != call.name) return true;
  static const Json kNoArguments;  // null
  const Json& arguments = call.arguments ? *call.arguments : kNoArguments;
  if (!json_values_identical(last_call_->arguments, arguments)) return true;
  // The raised count must not exceed the limit; computed in 64 bits, so a
  // count at the top of its range still compares correctly.
  return static_cast<std::uint64_t>(repeat_count_) + 1 <= *max_repetitions_;
}

bool RepetitionState::check_tool_call(const mcp::CallToolRequestParams& call) {
  InternalToolCall current = InternalToolCall::from(call);
  if (!max_repetitions_ || !last_call_ || !current.identical_to(*last_call_)) {
    repeat_count_ = 1;
    last_call_ = std::move(current);
    return true;
  }
  // Saturates rather than wrapping round to an allowed count.
  if (repeat_count_ < std::numeric_limits<std::uint32_t>::max()) ++repeat_count_;
  if (static_cast<std::uint64_t>(repeat_count_) > *max_repetitions_) return false;
  last_call_ = std::move(current);
  return true;
}

void RepetitionState::reset() {
  last_call_.reset();
  repeat_count_ = 0;
}

bool RepetitionTracker::record_tool_call(const mcp::CallToolRequestParams& call) {
  std::lock_guard lock(mutex_);
  return state_.check_tool_call(call);
}

void RepetitionTracker::set_max_repetitions(std::optional<std::uint32_t> max_repetitions) {
  std::lock_guard lock(mutex_);
  state_.set_max_repetitions(max_repetitions);
}

void RepetitionTracker::reset() {
  std::lock_guard lock(mutex_);
  state_.reset();
}

RepetitionState RepetitionTracker::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::vector<InspectionResult> RepetitionTracker::inspect(std::span<const conversation::ToolRequest> requests) const {
  std::vector<InspectionResult> results;
  std::lock_guard lock(mutex_);
  for (const auto& request : requests) {
    if (!request.tool_call) continue;
    if (state_.would_allow(*request.tool_call)) continue;
    results.push_back(InspectionResult{
        .tool_request_id = request.id,
        .action = Block{},
        .reason = "Tool '" + request.tool_call->name + "' has exceeded maximum repetitions",
        .confidence = 1.0F,
        .inspector_name = std::string(kRepetitionInspectorName),
        .finding_id = std::string(kRepetitionFindingId),
    });
  }
  return results;
}

RepetitionInspector::RepetitionInspector() : tracker_(std::make_shared<RepetitionTracker>()) {}

RepetitionInspector::RepetitionInspector(std::shared_ptr<RepetitionTracker> tracker)
    : tracker_(tracker ? std::move(tracker) : std::make_shared<RepetitionTracker>()) {}

base::Result<std::vector<InspectionResult>> RepetitionInspector::inspect(
    std::string_view, std::span<const conversation::ToolRequest> requests, std::span<const conversation::Message>,
    conversation::NuvexMode) {
  return tracker_->inspect(requests);
}

}  // namespace nuvex::tool_monitor
