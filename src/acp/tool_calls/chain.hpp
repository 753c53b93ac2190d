#pragma once

// Groups the tool calls a model makes back to back into chains, so a client
// can be shown one summary per chain. A chain ends at the next text, image
// or thinking block (or the end of a turn that was not cancelled) and is
// ready once every call in it has its response; chains of one call are not
// worth a summary and are dropped. One tracker per forwarded turn, used by
// that turn's loop alone.

#include <optional>
#include <string_view>
#include <vector>

#include "provider_types/conversation/message.hpp"

namespace nuvex::acp::tool_calls {

// The requests of a closed chain whose calls have all been answered, in
// request order.
using ReadyChain = std::vector<conversation::ToolRequest>;

class ToolChainTracker {
 public:
  void record_request(conversation::ToolRequest request);
  // The chain this response completes, if it was closed already.
  std::optional<ReadyChain> record_response(std::string_view request_id);
  // The chain being built, when it has two calls or more and all are
  // answered; one still waiting is kept until its last response.
  std::optional<ReadyChain> close_current_chain();

 private:
  struct Step {
    conversation::ToolRequest request;
    bool responded = false;
  };
  using Chain = std::vector<Step>;

  static ReadyChain requests_of(Chain chain);

  std::optional<Chain> current_;
  std::vector<Chain> pending_;  // oldest first
};

}  // namespace nuvex::acp::tool_calls
