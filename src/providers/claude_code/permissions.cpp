#include "providers/claude_code/permissions.hpp"

namespace nuvex::providers::claude_code {

namespace {

using base::Json;
using conversation::Permission;

std::string control_response_line(std::string_view request_id, Json response) {
  return base::to_compact(Json{
             {"type", "control_response"},
             {"response", {{"subtype", "success"}, {"request_id", request_id}, {"response", std::move(response)}}}}) +
         "\n";
}

Json deny(std::string_view message) { return Json{{"behavior", "deny"}, {"message", message}}; }

}  // namespace

base::OneshotReceiver<PermissionConfirmation> PendingPermissions::ask(const std::string& request_id) {
  auto [sender, receiver] = base::oneshot<PermissionConfirmation>();
  std::optional<base::OneshotSender<PermissionConfirmation>> replaced;  // dropped outside the lock
  {
    std::lock_guard lk(lock_);
    if (auto it = open_.find(request_id); it != open_.end()) {
      replaced.emplace(std::move(it->second));
      open_.erase(it);
    }
    open_.emplace(request_id, std::move(sender));
  }
  return std::move(receiver);
}

void PendingPermissions::forget(const std::string& request_id) {
  std::optional<base::OneshotSender<PermissionConfirmation>> dropped;
  std::lock_guard lk(lock_);
  if (auto it = open_.find(request_id); it != open_.end()) {
    dropped.emplace(std::move(it->second));
    open_.erase(it);
  }
}

bool PendingPermissions::answer(std::string_view request_id, const PermissionConfirmation& confirmation) {
  std::lock_guard lk(lock_);
  auto it = open_.find(request_id);
  if (it == open_.end()) return false;
  auto sender = std::move(it->second);
  open_.erase(it);
  // A turn that went away meanwhile loses the answer; the question was still ours.
  sender.send(confirmation);
  return true;
}

std::string permission_answer_line(std::string_view request_id,
                                   const std::optional<PermissionConfirmation>& confirmation, const Json& input,
                                   std::string_view tool_use_id) {
  const bool allow = confirmation && (confirmation->permission == Permission::AlwaysAllow ||
                                      confirmation->permission == Permission::AllowOnce);
  if (!allow) return control_response_line(request_id, deny("User denied the tool call"));
  return control_response_line(request_id,
                               Json{{"behavior", "allow"}, {"updatedInput", input}, {"toolUseID", tool_use_id}});
}

std::string cancelled_answer_line(std::string_view request_id) {
  return control_response_line(request_id, deny("Stream cancelled"));
}

}  // namespace nuvex::providers::claude_code
