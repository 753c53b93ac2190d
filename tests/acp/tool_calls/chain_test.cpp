#include "acp/tool_calls/chain.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nuvex::acp::tool_calls {
namespace {

conversation::ToolRequest request(std::string id) {
  mcp::CallToolRequestParams call;
  call.name = "developer__shell";
  return conversation::ToolRequest{std::move(id), call, std::nullopt, std::nullopt};
}

std::vector<std::string> ids(const std::optional<ReadyChain>& chain) {
  std::vector<std::string> out;
  if (chain)
    for (const auto& r : *chain) out.push_back(r.id);
  return out;
}

// One event of the forwarded turn: "req:x", "res:x" or "close" (a text,
// image or thinking block, or the end of a turn that was not cancelled).
// The chains that came out ready, in order.
std::vector<std::vector<std::string>> run(const std::vector<std::string>& events) {
  ToolChainTracker tracker;
  std::vector<std::vector<std::string>> ready;
  for (const auto& e : events) {
    std::optional<ReadyChain> out;
    if (e.starts_with("req:")) tracker.record_request(request(e.substr(4)));
    if (e.starts_with("res:")) out = tracker.record_response(e.substr(4));
    if (e == "close") out = tracker.close_current_chain();
    if (out) ready.push_back(ids(out));
  }
  return ready;
}

using Chains = std::vector<std::vector<std::string>>;

TEST(ToolChainTracker, ChainsCloseAtTheNextBlockAndAreReadyWhenEveryCallIsAnswered) {
  struct Case {
    const char* name;
    std::vector<std::string> events;
    Chains want;
  };
  const Case cases[] = {
      {"one call forms no chain", {"req:a", "res:a", "close", "close"}, {}},
      {"three answered in any order, then closed",
       {"req:a", "req:b", "req:c", "res:c", "res:a", "res:b", "close"},
       {{"a", "b", "c"}}},
      {"an open chain is never ready", {"req:a", "req:b", "res:a", "res:b"}, {}},
      {"closed before its last response", {"req:a", "req:b", "res:a", "close", "res:b"}, {{"a", "b"}}},
      {"an unknown response changes nothing", {"req:a", "req:b", "res:zz", "res:a", "res:b", "close"}, {{"a", "b"}}},
      {"two pending chains finish in either order",
       {"req:a", "req:b", "close", "req:c", "req:d", "close", "res:c", "res:d", "res:b", "res:a"},
       {{"c", "d"}, {"a", "b"}}},
      {"a closed chain is forgotten once ready",
       {"req:a", "req:b", "res:a", "res:b", "close", "close", "res:a"},
       {{"a", "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.events), c.want);
  }
}

}  // namespace
}  // namespace nuvex::acp::tool_calls
