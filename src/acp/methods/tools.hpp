#pragma once

// The memo of "_nuvex/unstable/tools/list" that a connection keeps: the last
// answer, as the text it was sent as, and the records it was written from.

#include <memory>
#include <mutex>

#include "acp/method_context.hpp"

namespace nuvex::acp {

struct ToolsListMemo;

struct ToolsListMemoSlot {
  std::mutex mu;
  std::shared_ptr<const ToolsListMemo> memo;
};

}  // namespace nuvex::acp
