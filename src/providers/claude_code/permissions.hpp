#pragma once

// The claude program's questions before it runs one of its own tools, while
// they wait for the user's answer, and the answers written back to it.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/oneshot.hpp"
#include "provider_types/conversation/permission.hpp"

namespace nuvex::providers::claude_code {

using conversation::PermissionConfirmation;

// Open questions by the program's request id. Shared by the provider, which
// hands answers in, and the turn that waits for them.
class PendingPermissions {
 public:
  // An earlier question under the same id loses its sender (its waiter sees
  // the channel closed).
  base::OneshotReceiver<PermissionConfirmation> ask(const std::string& request_id);
  void forget(const std::string& request_id);
  // False when no question with this id is open.
  bool answer(std::string_view request_id, const PermissionConfirmation& confirmation);
  // Takes every open question out (their waiters see the channel closed) and
  // calls `refuse` with each id, all under the lock.
  template <class Refuse>
  void refuse_all(Refuse refuse) {
    std::lock_guard lk(lock_);
    auto open = std::move(open_);
    open_.clear();
    for (auto& [id, sender] : open) refuse(id);
  }

 private:
  std::mutex lock_;
  std::map<std::string, base::OneshotSender<PermissionConfirmation>, std::less<>> open_;
};

// The control response line (with its line feed) for a question: allow with
// the input unchanged for always_allow and allow_once; "User denied the tool
// call" for every other answer and for none.
std::string permission_answer_line(std::string_view request_id,
                                   const std::optional<PermissionConfirmation>& confirmation,
                                   const base::Json& input, std::string_view tool_use_id);
// The refusal of a question a dropped turn left open: "Stream cancelled".
std::string cancelled_answer_line(std::string_view request_id);

}  // namespace nuvex::providers::claude_code
