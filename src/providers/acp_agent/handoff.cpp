#include "providers/acp_agent/handoff.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>

#include "context_management/format.hpp"

namespace nuvex::providers::acp_agent {

namespace {

using conversation::Message;

constexpr std::size_t kRecentToolResponses = 5;
constexpr std::size_t kReserveSlack = 16;
constexpr std::size_t kSmallestAllowance = 32;
constexpr double kKeepFactor = 0.9;
constexpr double kShrinkFactor = 0.7;
constexpr int kAttempts = 6;
constexpr std::size_t kShortestKept = 64;
constexpr std::string_view kRedacted = "tool_response: [older output omitted from handoff]";
constexpr std::string_view kCutMarker = "\n[... truncated ...]\n";

std::size_t line_cost(const token_counter::TokenCounter& counter, std::string_view line) {
  return counter.count_tokens(line) + 1;
}

std::size_t cost_of(const token_counter::TokenCounter& counter, const std::vector<std::string>& lines) {
  std::size_t sum = 0;
  for (const auto& l : lines) sum += line_cost(counter, l);
  return sum;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

std::size_t floor_boundary(std::string_view s, std::size_t i) {
  while (i > 0 && i < s.size() && is_continuation(static_cast<unsigned char>(s[i]))) --i;
  return i;
}

std::size_t ceil_boundary(std::string_view s, std::size_t i) {
  while (i < s.size() && is_continuation(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

bool holds_tool_response(const Message& m) {
  return std::ranges::any_of(m.content, [](const auto& b) { return b.template as<conversation::ToolResponse>(); });
}

}  // namespace

Message redact_tool_responses(const Message& message, const std::function<bool(std::string_view)>& keep) {
  Message out = message;
  out.content.clear();
  for (const auto& block : message.content) {
    const auto* response = block.as<conversation::ToolResponse>();
    if (response && !keep(response->id)) {
      out.content.push_back(conversation::MessageContentBlock::text(std::string(kRedacted)));
    } else {
      out.content.push_back(block);
    }
  }
  return out;
}

std::optional<std::vector<std::string>> elide_unit_to_budget(std::vector<std::string> lines, std::size_t remaining,
                                                             const token_counter::TokenCounter& counter) {
  for (std::size_t pass = 0; pass < lines.size(); ++pass) {
    std::vector<std::size_t> costs;
    std::size_t sum = 0;
    for (const auto& l : lines) {
      costs.push_back(line_cost(counter, l));
      sum += costs.back();
    }
    if (sum <= remaining) return lines;
    std::size_t largest = 0;
    for (std::size_t i = 1; i < costs.size(); ++i)
      if (costs[i] >= costs[largest]) largest = i;
    const std::size_t others = sum - costs[largest] + 1;
    if (remaining < others) return std::nullopt;
    const std::size_t allowance = remaining - others;
    if (allowance < kSmallestAllowance) return std::nullopt;
    const std::string& line = lines[largest];
    double ratio = static_cast<double>(allowance) / static_cast<double>(std::max<std::size_t>(counter.count_tokens(line), 1));
    bool replaced = false;
    for (int attempt = 0; attempt < kAttempts; ++attempt, ratio *= kShrinkFactor) {
      const auto proportional =
          static_cast<std::size_t>(std::floor(ratio * static_cast<double>(line.size()) * kKeepFactor));
      const std::size_t keep = std::min(line.size(), proportional);
      if (keep < kShortestKept) return std::nullopt;
      const std::size_t head_end = floor_boundary(line, keep / 2);
      const std::size_t tail_start = ceil_boundary(line, line.size() - (keep - keep / 2));
      if (tail_start <= head_end) return std::nullopt;
      std::string candidate = line.substr(0, head_end);
      candidate.append(kCutMarker).append(line.substr(tail_start));
      if (counter.count_tokens(candidate) <= allowance) {
        lines[largest] = std::move(candidate);
        replaced = true;
        break;
      }
    }
    if (!replaced) return std::nullopt;
  }
  if (cost_of(counter, lines) <= remaining) return lines;
  return std::nullopt;
}

std::optional<std::string> build_handoff_context_memo(const std::vector<Message>& messages, std::size_t budget,
                                                      const token_counter::TokenCounter& counter) {
  std::vector<Message> history;
  for (const auto& m : messages) {
    if (!m.metadata.agent_visible || m.metadata.turn_context) continue;
    auto visible = m.agent_visible_content();
    if (visible.content.empty()) continue;
    history.push_back(std::move(visible));
  }
  if (history.empty()) return std::nullopt;

  std::vector<std::string> response_ids;
  for (const auto& m : history)
    for (const auto& b : m.content)
      if (const auto* r = b.as<conversation::ToolResponse>()) response_ids.push_back(r->id);
  std::set<std::string, std::less<>> recent(
      response_ids.end() - static_cast<std::ptrdiff_t>(std::min(kRecentToolResponses, response_ids.size())),
      response_ids.end());
  const auto keep_recent = [&](std::string_view id) { return recent.contains(id); };

  std::vector<Message> redacted;
  std::vector<std::string> rendered;
  for (const auto& m : history) {
    redacted.push_back(redact_tool_responses(m, keep_recent));
    rendered.push_back(context_management::format::format_message_for_compacting(redacted.back()));
  }

  // A tool response belongs with its request and everything between them.
  const std::size_t n = history.size();
  std::vector<std::size_t> start(n);
  std::map<std::string, std::size_t, std::less<>> request_at;
  for (std::size_t k = 0; k < n; ++k) {
    start[k] = k;
    for (const auto& b : history[k].content) {
      if (const auto* q = b.as<conversation::ToolRequest>()) request_at[q->id] = k;
      if (const auto* r = b.as<conversation::ToolResponse>()) {
        if (auto it = request_at.find(r->id); it != request_at.end()) start[k] = std::min(start[k], it->second);
      }
    }
  }
  std::vector<std::pair<std::size_t, std::size_t>> units;  // [first, last]
  for (std::size_t end = n; end > 0;) {
    std::size_t s = end - 1;
    for (;;) {
      std::size_t lowest = s;
      for (std::size_t i = s; i < end; ++i) lowest = std::min(lowest, start[i]);
      if (lowest == s) break;
      s = lowest;
    }
    units.emplace_back(s, end - 1);
    end = s;
  }

  const std::size_t reserve = counter.count_tokens(kHandoffHeader) + counter.count_tokens(kHandoffClosing) + kReserveSlack;
  std::size_t remaining = budget > reserve ? budget - reserve : 0;
  std::vector<std::vector<std::string>> placed;  // newest unit first
  std::size_t lines_placed = 0;
  for (const auto& [first, last] : units) {
    if (remaining == 0) break;
    std::vector<std::string> lines(rendered.begin() + static_cast<std::ptrdiff_t>(first),
                                   rendered.begin() + static_cast<std::ptrdiff_t>(last) + 1);
    const std::size_t cost = cost_of(counter, lines);
    if (cost <= remaining) {
      remaining -= cost;
      lines_placed += lines.size();
      placed.push_back(std::move(lines));
      continue;
    }
    bool any_response = false;
    for (std::size_t i = first; i <= last; ++i) any_response = any_response || holds_tool_response(redacted[i]);
    if (any_response) {
      lines.clear();
      for (std::size_t i = first; i <= last; ++i)
        lines.push_back(context_management::format::format_message_for_compacting(
            redact_tool_responses(redacted[i], [](std::string_view) { return false; })));
    }
    std::optional<std::vector<std::string>> fitted;
    if (cost_of(counter, lines) <= remaining) {
      fitted = std::move(lines);
    } else {
      fitted = elide_unit_to_budget(std::move(lines), remaining, counter);
    }
    if (fitted) {
      lines_placed += fitted->size();
      placed.push_back(std::move(*fitted));
    }
    break;
  }
  if (lines_placed == 0) return std::nullopt;

  std::string memo(kHandoffHeader);
  if (const std::size_t omitted = n - lines_placed; omitted > 0)
    memo += fmt::format("[{} earlier messages omitted]\n", omitted);
  bool first_line = true;
  for (auto unit = placed.rbegin(); unit != placed.rend(); ++unit) {
    for (const auto& line : *unit) {
      if (!first_line) memo.push_back('\n');
      memo += line;
      first_line = false;
    }
  }
  memo += kHandoffClosing;
  return memo;
}

}  // namespace nuvex::providers::acp_agent
