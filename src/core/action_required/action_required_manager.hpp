#pragma once

// The registry of user actions (elicitations) that running tool calls wait
// for. One lives beside each session storage so that every holder of that
// storage reaches the same pending requests; tool dispatch fills it.

namespace nuvex::action_required {

class ActionRequiredManager {
 public:
  ActionRequiredManager() = default;
  ActionRequiredManager(const ActionRequiredManager&) = delete;
  ActionRequiredManager& operator=(const ActionRequiredManager&) = delete;
};

}  // namespace nuvex::action_required
