#include "core/turn/status_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace nuvex::turn {

std::string context_share(std::int64_t current, std::size_t limit) {
  if (limit == 0) return "N/A";
  const double share = std::round(static_cast<double>(current) / static_cast<double>(limit) * 100.0);
  return fmt::format("{}%", static_cast<std::int64_t>(std::min(share, 100.0)));
}

std::string status_report(const StatusFacts& facts) {
  return fmt::format(
      "**Session status**\n\n- Model: {}\n- Provider: {}\n- Mode: {}\n- Tokens (lifetime): {}\n- Context: {} / {} "
      "tokens ({})",
      facts.model, facts.provider, conversation::to_string(facts.mode), facts.lifetime_tokens, facts.current_tokens,
      facts.context_limit, context_share(facts.current_tokens, facts.context_limit));
}

}  // namespace nuvex::turn
