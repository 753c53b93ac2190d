#include "core/turn/seam/ops_foreground_subagent.hpp"

#include <algorithm>

namespace nuvex::turn::seam::ops_foreground_subagent {
namespace {

using conversation::Message;

std::optional<std::string> announced_in(const std::optional<base::Json>& meta) {
  if (!meta || !meta->is_object()) return std::nullopt;
  const auto flag = meta->find("foreground_subagent");
  const auto id = meta->find("subagent_session_id");
  if (flag == meta->end() || *flag != true || id == meta->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

// The session id a successful, announcing tool response names: in the
// response's metadata, or in the `_meta` of the result the tool gave.
std::optional<std::string> announced_id(const conversation::ToolResponse& response) {
  if (!response.tool_result || response.tool_result->is_error.value_or(false)) return std::nullopt;
  if (auto id = announced_in(response.metadata)) return id;
  return announced_in(response.tool_result->meta);
}

}  // namespace

std::set<std::string> delivered_or_cancelled_ids(std::span<const Message> messages) {
  std::set<std::string> ids;
  for (const auto& message : messages) {
    if (const auto* delivered = message.metadata.operation_note(OPERATION_ID, "delivered");
        delivered && delivered->is_string())
      ids.insert(delivered->get<std::string>());
    if (const auto* cancelled = message.metadata.operation_note(OPERATION_ID, "cancelled");
        cancelled && cancelled->is_array())
      for (const auto& id : *cancelled)
        if (id.is_string()) ids.insert(id.get<std::string>());
  }
  return ids;
}

std::vector<std::string> pending_subagents(std::span<const Message> messages) {
  // This runs before every step: the notes of settled runs are read only
  // when some run was announced at all.
  std::vector<std::string> pending;
  for (const auto& message : messages)
    for (const auto& block : message.content) {
      const auto* response = block.as<conversation::ToolResponse>();
      if (!response) continue;
      auto id = announced_id(*response);
      if (!id || std::ranges::find(pending, *id) != pending.end()) continue;
      pending.push_back(std::move(*id));
    }
  if (pending.empty()) return pending;
  const auto settled = delivered_or_cancelled_ids(messages);
  std::erase_if(pending, [&](const std::string& id) { return settled.contains(id); });
  return pending;
}

std::optional<Message> subagent_cancelled_message(std::span<const Message> messages) {
  const auto pending = pending_subagents(messages);
  if (pending.empty()) return std::nullopt;
  std::string text;
  base::Json ids = base::Json::array();
  for (const auto& id : pending) {
    if (!text.empty()) text += "\n";
    text += "Subagent " + id + " was cancelled before it finished and will not run again.";
    ids.push_back(id);
  }
  Message message = Message::user().with_text(text);
  message.metadata.user_visible = false;
  message.metadata.agent_visible = true;
  message.metadata.set_operation_note(OPERATION_ID, "cancelled", std::move(ids));
  return message;
}

}  // namespace nuvex::turn::seam::ops_foreground_subagent
