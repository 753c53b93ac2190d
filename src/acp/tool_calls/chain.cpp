#include "acp/tool_calls/chain.hpp"

#include <algorithm>
#include <utility>

namespace nuvex::acp::tool_calls {

void ToolChainTracker::record_request(conversation::ToolRequest request) {
  if (!current_) current_.emplace();
  current_->push_back({std::move(request), false});
}

std::optional<ReadyChain> ToolChainTracker::record_response(std::string_view request_id) {
  const auto matches = [&](const Step& step) { return step.request.id == request_id; };
  if (current_) {
    if (auto it = std::ranges::find_if(*current_, matches); it != current_->end()) {
      it->responded = true;
      return std::nullopt;
    }
  }
  for (auto chain = pending_.begin(); chain != pending_.end(); ++chain) {
    auto it = std::ranges::find_if(*chain, matches);
    if (it == chain->end()) continue;
    it->responded = true;
    if (!std::ranges::all_of(*chain, &Step::responded)) return std::nullopt;
    Chain ready = std::move(*chain);
    pending_.erase(chain);
    return requests_of(std::move(ready));
  }
  return std::nullopt;
}

std::optional<ReadyChain> ToolChainTracker::close_current_chain() {
  if (!current_) return std::nullopt;
  Chain chain = std::move(*current_);
  current_.reset();
  if (chain.size() < 2) return std::nullopt;
  if (std::ranges::all_of(chain, &Step::responded)) return requests_of(std::move(chain));
  pending_.push_back(std::move(chain));
  return std::nullopt;
}

ReadyChain ToolChainTracker::requests_of(Chain chain) {
  ReadyChain out;
  out.reserve(chain.size());
  for (auto& step : chain) out.push_back(std::move(step.request));
  return out;
}

}  // namespace nuvex::acp::tool_calls
