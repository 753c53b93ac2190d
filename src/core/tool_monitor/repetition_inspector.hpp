#pragma once

// The guard against a model that calls the same tool with the same arguments
// over and over: it remembers the last call that ran and how many times in a
// row that identical call was seen, and with a limit it blocks a request that
// would repeat it more often than the limit allows (finding "REP-001").
//
// Ownership: the state lives in one `RepetitionTracker`, shared through a
// `std::shared_ptr`. The inspector registered with the inspection manager
// wraps it, and the agent keeps the same tracker (`RepetitionInspector::
// tracker()`) to record each call dispatched to run, to set the limit and to
// reset it per reply. Every operation of the tracker takes its one mutex;
// inspection reads under the same mutex and never changes the state.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "core/tool_inspection/tool_inspection.hpp"
#include "mcp_sdk/types.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::tool_monitor {

// One recorded call: the tool name as requested and the argument object, JSON
// null when the call has none.
struct InternalToolCall {
  std::string name;
  base::Json arguments;

  static InternalToolCall from(const mcp::CallToolRequestParams& call);
  // Names equal byte for byte and arguments equal as JSON values: object
  // members in any order, integers by value whatever their sign type, floats
  // only equal to floats (1 and 1.0 differ), null only equal to null.
  bool identical_to(const InternalToolCall& other) const;
};

// Equality of two JSON values as `InternalToolCall::identical_to` defines it.
bool json_values_identical(const base::Json& a, const base::Json& b);

// The plain state and its rules, without locking: copy it freely.
class RepetitionState {
 public:
  explicit RepetitionState(std::optional<std::uint32_t> max_repetitions = std::nullopt)
      : max_repetitions_(max_repetitions) {}

  // Records `call` and answers whether it may run. Without a limit every call
  // is allowed and becomes the last one with a count of 1. With one, a first
  // or changed call is allowed (count 1, even with a limit of 0); an
  // identical call raises the count and is refused once the count exceeds
  // the limit, leaving the last call as it was.
  bool check_tool_call(const mcp::CallToolRequestParams& call);
  // What `check_tool_call` would answer, without recording anything.
  bool would_allow(const mcp::CallToolRequestParams& call) const;
  // Forgets the last call and sets the count to 0; the limit stays.
  void reset();

  void set_max_repetitions(std::optional<std::uint32_t> max_repetitions) { max_repetitions_ = max_repetitions; }

  const std::optional<InternalToolCall>& last_call() const { return last_call_; }
  std::optional<std::uint32_t> max_repetitions() const { return max_repetitions_; }
  std::uint32_t repeat_count() const { return repeat_count_; }

 private:
  std::optional<InternalToolCall> last_call_;
  std::optional<std::uint32_t> max_repetitions_;
  std::uint32_t repeat_count_ = 0;
};

// The lockable state shared by the registered inspector and the agent.
class RepetitionTracker {
 public:
  explicit RepetitionTracker(std::optional<std::uint32_t> max_repetitions = std::nullopt) : state_(max_repetitions) {}

  RepetitionTracker(const RepetitionTracker&) = delete;
  RepetitionTracker& operator=(const RepetitionTracker&) = delete;

  // Records a call that is about to run (`check_tool_call` under the lock);
  // the answer tells whether it was within the limit.
  bool record_tool_call(const mcp::CallToolRequestParams& call);
  // Sets or clears the limit; the recorded call and count stay.
  void set_max_repetitions(std::optional<std::uint32_t> max_repetitions);
  // Forgets the recorded call and the count; the limit stays.
  void reset();

  // A copy of the state, read under the lock.
  RepetitionState snapshot() const;

  // One `Block` result per request that the recorded state refuses, all
  // judged against the same state under one hold of the lock; requests whose
  // tool call is an error are skipped. The state is not changed.
  std::vector<tool_inspection::InspectionResult> inspect(std::span<const conversation::ToolRequest> requests) const;

 private:
  mutable std::mutex mutex_;
  RepetitionState state_;
};

inline constexpr std::string_view kRepetitionInspectorName = "repetition";
inline constexpr std::string_view kRepetitionFindingId = "REP-001";

class RepetitionInspector final : public tool_inspection::ToolInspector {
 public:
  // A tracker of its own, without a limit (as the agent registers it).
  RepetitionInspector();
  // The given tracker (made with a limit or not), shared with whoever else
  // holds it; a null one is replaced by a fresh tracker without a limit.
  explicit RepetitionInspector(std::shared_ptr<RepetitionTracker> tracker);

  std::string_view name() const override { return kRepetitionInspectorName; }
  // Reads only the requests; never fails.
  base::Result<std::vector<tool_inspection::InspectionResult>> inspect(
      std::string_view session_id, std::span<const conversation::ToolRequest> requests,
      std::span<const conversation::Message> messages, conversation::NuvexMode mode) override;

  const std::shared_ptr<RepetitionTracker>& tracker() const { return tracker_; }

 private:
  std::shared_ptr<RepetitionTracker> tracker_;
};

}  // namespace nuvex::tool_monitor
