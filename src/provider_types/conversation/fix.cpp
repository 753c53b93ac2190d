#include "provider_types/conversation/fix.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace nuvex::conversation {

namespace {

// Several passes first decide, for every block of every message, whether it
// goes, and only then compact the lists: ids and thinking texts can then be
// looked up as views into blocks that have not moved yet.
class BlockMarks {
 public:
  explicit BlockMarks(const Messages& messages) {
    offsets_.reserve(messages.size() + 1);
    std::size_t total = 0;
    for (const Message& m : messages) {
      offsets_.push_back(total);
      total += m.content.size();
    }
    offsets_.push_back(total);
    removed_.assign(total, 0);
  }

  void remove(std::size_t message, std::size_t block) { removed_[offsets_[message] + block] = 1; }
  bool removed(std::size_t message, std::size_t block) const { return removed_[offsets_[message] + block] != 0; }

  // Drops the marked blocks; returns how many blocks each message lost.
  std::vector<std::size_t> apply(Messages& messages) const {
    std::vector<std::size_t> lost(messages.size(), 0);
    for (std::size_t i = 0; i < messages.size(); ++i) {
      auto& content = messages[i].content;
      std::size_t kept = 0;
      for (std::size_t b = 0; b < content.size(); ++b) {
        if (removed(i, b)) continue;
        if (kept != b) content[kept] = std::move(content[b]);
        ++kept;
      }
      lost[i] = content.size() - kept;
      content.erase(content.begin() + static_cast<std::ptrdiff_t>(kept), content.end());
    }
    return lost;
  }

 private:
  std::vector<std::size_t> offsets_;
  std::vector<std::uint8_t> removed_;
};

bool is_empty_message(const Message& m) {
  return std::ranges::all_of(m.content, [](const MessageContentBlock& b) {
    const auto* text = b.as<mcp::TextContent>();
    return text && text->text.empty();
  });
}

bool has_content(const mcp::CallToolResult& result) {
  // Cheap checks first: rendering a resource may copy its whole text.
  for (const mcp::Content& item : result.content) {
    if (const auto* text = std::get_if<mcp::TextContent>(&item); text && !text->text.empty()) return true;
    if (std::holds_alternative<mcp::ImageContent>(item)) return true;
  }
  return std::ranges::any_of(result.content, [](const mcp::Content& item) {
    const auto* embedded = std::get_if<mcp::EmbeddedResource>(&item);
    return embedded && !extract_text_from_resource(embedded->resource).empty();
  });
}

Messages merge_consecutive(Messages messages, Issues* issues) {
  Messages out;
  out.reserve(messages.size());
  EffectiveRole last_role = EffectiveRole::User;
  for (Message& m : messages) {
    const EffectiveRole role = effective_role(m);
    if (!out.empty() && role == last_role) {
      Message& last = out.back();
      const bool same_kind = issues == nullptr || (last.metadata.user_visible == m.metadata.user_visible &&
                                                   last.metadata.turn_context == m.metadata.turn_context);
      if (same_kind) {
        last.content.insert(last.content.end(), std::make_move_iterator(m.content.begin()),
                            std::make_move_iterator(m.content.end()));
        if (issues) issues->push_back(fmt::format("Merged consecutive {} messages", to_string(role)));
        continue;
      }
    }
    out.push_back(std::move(m));
    last_role = role;
  }
  return out;
}

struct SignedThinkingKey {
  bool redacted;
  std::string_view first;   // thinking text, or the redacted data
  std::string_view second;  // signature
  bool operator==(const SignedThinkingKey&) const = default;
};

struct SignedThinkingHash {
  std::size_t operator()(const SignedThinkingKey& k) const {
    const std::hash<std::string_view> h;
    std::size_t seed = h(k.first);
    seed ^= h(k.second) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed ^ static_cast<std::size_t>(k.redacted);
  }
};

void append(Issues& into, Issues&& more) {
  if (into.empty()) {
    into = std::move(more);
    return;
  }
  into.insert(into.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

void append_messages(std::string& out, const Messages& messages) {
  for (std::size_t i = 0; i < messages.size(); ++i)
    fmt::format_to(std::back_inserter(out), "  [{}] {}\n", i, messages[i].debug_string());
}

}  // namespace

EffectiveRole effective_role(const Message& message) {
  if (message.role == Role::Assistant) return EffectiveRole::Assistant;
  return message.is_tool_response() ? EffectiveRole::Tool : EffectiveRole::User;
}

std::string_view to_string(EffectiveRole role) {
  switch (role) {
    case EffectiveRole::User: return "user";
    case EffectiveRole::Assistant: return "assistant";
    case EffectiveRole::Tool: return "tool";
  }
  return "user";
}

namespace {
std::atomic<std::uint64_t> fixes{0};
}  // namespace

std::uint64_t fix_conversation_count() { return fixes.load(std::memory_order_relaxed); }

std::pair<Conversation, Issues> fix_conversation(Conversation conversation) {
  fixes.fetch_add(1, std::memory_order_relaxed);
  constexpr std::size_t kHidden = std::numeric_limits<std::size_t>::max();
  Messages input = std::move(conversation).into_messages();

  // Hidden messages stay in `input`; visible ones move to the working list and
  // leave a position behind.
  std::vector<std::size_t> slots(input.size(), kHidden);
  Messages working;
  working.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (!input[i].metadata.agent_visible) continue;
    slots[i] = working.size();
    working.push_back(std::move(input[i]));
  }

  auto [fixed, issues] = fix_messages(std::move(working));

  // A placeholder added to a list without visible messages has no slot to
  // come back through, so a conversation the model never sees stays as it is.
  Messages out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (slots[i] == kHidden) {
      out.push_back(std::move(input[i]));
    } else if (slots[i] < fixed.size()) {
      out.push_back(std::move(fixed[slots[i]]));
    }
  }
  return {Conversation(std::move(out)), std::move(issues)};
}

PassResult fix_messages(Messages messages) {
  Issues issues;
  for (auto pass :
       {merge_text_content_items, trim_assistant_text_whitespace, remove_empty_messages, fix_empty_tool_results,
        fix_tool_calling, merge_consecutive_messages, dedupe_signed_thinking, fix_lead_trail, populate_if_empty}) {
    auto [next, found] = pass(std::move(messages));
    messages = std::move(next);
    append(issues, std::move(found));
  }
  return {std::move(messages), std::move(issues)};
}

PassResult merge_text_content_items(Messages messages) {
  Issues issues;
  for (Message& m : messages) {
    if (m.role != Role::Assistant) continue;
    auto& content = m.content;
    std::size_t kept = 0;
    for (std::size_t b = 0; b < content.size(); ++b) {
      if (kept > 0) {
        auto* prev = content[kept - 1].as<mcp::TextContent>();
        const auto* cur = content[b].as<mcp::TextContent>();
        if (prev && cur && same_audience(prev->annotations, cur->annotations)) {
          prev->text += cur->text;
          continue;
        }
      }
      if (kept != b) content[kept] = std::move(content[b]);
      ++kept;
    }
    if (kept == content.size()) continue;
    content.erase(content.begin() + static_cast<std::ptrdiff_t>(kept), content.end());
    issues.emplace_back("Merged text content");
  }
  return {std::move(messages), std::move(issues)};
}

PassResult trim_assistant_text_whitespace(Messages messages) {
  Issues issues;
  for (Message& m : messages) {
    if (m.role != Role::Assistant) continue;
    for (MessageContentBlock& block : m.content) {
      auto* text = block.as<mcp::TextContent>();
      if (!text || text->text.empty()) continue;
      const std::size_t trimmed = base::trim_end_white_space(text->text).size();
      if (trimmed == text->text.size()) continue;
      text->text.resize(trimmed);
      issues.emplace_back("Trimmed trailing whitespace from assistant message");
    }
  }
  return {std::move(messages), std::move(issues)};
}

PassResult remove_empty_messages(Messages messages) {
  const auto removed = std::erase_if(messages, is_empty_message);
  return {std::move(messages), Issues(removed, "Removed empty message")};
}

PassResult fix_empty_tool_results(Messages messages) {
  Issues issues;
  for (Message& m : messages) {
    for (MessageContentBlock& block : m.content) {
      auto* response = block.as<ToolResponse>();
      if (!response || !response->tool_result || has_content(*response->tool_result)) continue;
      mcp::TextContent placeholder;
      placeholder.text = "(empty result)";
      response->tool_result->content.emplace_back(std::move(placeholder));
      issues.push_back(fmt::format("Added placeholder to empty tool result '{}'", response->id));
    }
  }
  return {std::move(messages), std::move(issues)};
}

PassResult fix_tool_calling(Messages messages) {
  Issues issues;
  BlockMarks marks(messages);
  // Ids of requests not yet answered; views into blocks that stay in place
  // until `marks.apply`.
  std::unordered_set<std::string_view> pending;

  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    for (std::size_t b = 0; b < m.content.size(); ++b) {
      const auto& value = m.content[b].value;
      if (m.role == Role::Assistant) {
        if (const auto* request = std::get_if<ToolRequest>(&value)) {
          pending.insert(request->id);
        } else if (const auto* response = std::get_if<ToolResponse>(&value)) {
          marks.remove(i, b);
          issues.push_back(fmt::format("Removed tool response '{}' from assistant message", response->id));
        }
        continue;
      }
      if (std::holds_alternative<ThinkingContent>(value) || std::holds_alternative<RedactedThinkingContent>(value)) {
        marks.remove(i, b);
        issues.emplace_back("Removed thinking content from user message");
      } else if (const auto* request = std::get_if<ToolRequest>(&value)) {
        marks.remove(i, b);
        issues.push_back(fmt::format("Removed tool request '{}' from user message", request->id));
      } else if (const auto* confirmation = std::get_if<ToolConfirmationRequest>(&value)) {
        marks.remove(i, b);
        issues.push_back(fmt::format("Removed tool confirmation request '{}' from user message", confirmation->id));
      } else if (const auto* response = std::get_if<ToolResponse>(&value)) {
        if (pending.erase(response->id) == 0) {
          marks.remove(i, b);
          issues.push_back(fmt::format("Removed orphaned tool response '{}'", response->id));
        }
      }
    }
  }

  if (!pending.empty()) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const Message& m = messages[i];
      if (m.role != Role::Assistant) continue;
      for (std::size_t b = 0; b < m.content.size(); ++b) {
        const auto* request = m.content[b].as<ToolRequest>();
        if (request && pending.contains(request->id)) {
          marks.remove(i, b);
          issues.push_back(fmt::format("Removed orphaned tool request '{}'", request->id));
        }
      }
    }
  }

  marks.apply(messages);
  auto [cleaned, emptied] = remove_empty_messages(std::move(messages));
  append(issues, std::move(emptied));
  return {std::move(cleaned), std::move(issues)};
}

PassResult merge_consecutive_messages(Messages messages) {
  Issues issues;
  Messages merged = merge_consecutive(std::move(messages), &issues);
  return {std::move(merged), std::move(issues)};
}

Messages merge_consecutive_messages_for_request(Messages messages) {
  return merge_consecutive(std::move(messages), nullptr);
}

PassResult dedupe_signed_thinking(Messages messages) {
  BlockMarks marks(messages);
  std::unordered_set<SignedThinkingKey, SignedThinkingHash> seen;
  bool any = false;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    if (m.role != Role::Assistant) continue;
    for (std::size_t b = 0; b < m.content.size(); ++b) {
      std::optional<SignedThinkingKey> key;
      if (const auto* thinking = m.content[b].as<ThinkingContent>(); thinking && !thinking->signature.empty()) {
        key = SignedThinkingKey{false, thinking->thinking, thinking->signature};
      } else if (const auto* redacted = m.content[b].as<RedactedThinkingContent>()) {
        key = SignedThinkingKey{true, redacted->data, {}};
      }
      if (key && !seen.insert(*key).second) {
        marks.remove(i, b);
        any = true;
      }
    }
  }
  Issues issues;
  if (any) {
    for (std::size_t lost : marks.apply(messages))
      if (lost > 0) issues.emplace_back("Removed duplicate signed thinking block");
  }
  return {std::move(messages), std::move(issues)};
}

PassResult fix_lead_trail(Messages messages) {
  Issues issues;
  if (!messages.empty() && messages.front().role == Role::Assistant) {
    messages.erase(messages.begin());
    issues.emplace_back("Removed leading assistant message");
  }
  if (!messages.empty() && messages.back().role == Role::Assistant) {
    messages.pop_back();
    issues.emplace_back("Removed trailing assistant message");
  }
  return {std::move(messages), std::move(issues)};
}

PassResult populate_if_empty(Messages messages) {
  Issues issues;
  if (messages.empty()) {
    messages.push_back(Message::user().with_text("Hello"));
    issues.emplace_back("Added placeholder user message to empty conversation");
  }
  return {std::move(messages), std::move(issues)};
}

std::string debug_conversation_fix(const Messages& before, const Messages& after, const Issues& issues) {
  std::string out = "=== CONVERSATION FIX DEBUG ===\n\nBEFORE:\n";
  append_messages(out, before);
  out += "\nISSUES FOUND:\n";
  if (issues.empty()) out += "  (none)\n";
  for (const std::string& issue : issues) fmt::format_to(std::back_inserter(out), "  - {}\n", issue);
  out += "\nAFTER:\n";
  append_messages(out, after);
  out += '\n';
  out.append(30, '=');
  out += '\n';
  return out;
}

}  // namespace nuvex::conversation
