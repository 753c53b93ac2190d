// What one chat message does: the allow-list, pairing by code (with a
// lockout against guessing), approval replies, and the hand-off of a paired
// user's message to the broker or to the user's session.

#include <ctime>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/gateway/handler/gateway_handler.hpp"
#include "core/gateway/pairing_store.hpp"
#include "store/config/config.hpp"

namespace nuvex::gateway {

namespace {

using conversation::Permission;
using Clock = std::chrono::steady_clock;

constexpr const char* kWelcome = "Welcome! Enter your pairing code to connect to nuvex.";
constexpr const char* kOtherGateway = "⚠️ That code is for a different gateway.";
constexpr const char* kCodeExpired = "Your pairing code expired. Please request a new one.";
constexpr const char* kInvalidCode = "Invalid code. Please try again.";
constexpr const char* kReplyWords = "Please reply with: approve, approve always, deny, or deny always.";
constexpr const char* kLockedOut = "Too many wrong codes. Try again later.";

constexpr std::size_t kMaxCodeFailures = 5;
constexpr auto kFailureWindow = std::chrono::minutes(15);
constexpr auto kLockout = std::chrono::hours(1);

std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::optional<Permission> reply_permission(std::string_view text) {
  const std::string reply = base::to_lower(base::trim_white_space(text));
  if (reply == "approve" || reply == "yes" || reply == "y") return Permission::AllowOnce;
  if (reply == "approve always") return Permission::AlwaysAllow;
  if (reply == "deny" || reply == "no" || reply == "n") return Permission::DenyOnce;
  if (reply == "deny always") return Permission::AlwaysDeny;
  return std::nullopt;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const std::string* string_member(const base::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

base::Result<void> GatewayHandler::send_text(const PlatformUser& user, std::string text) {
  return gateway_->send_message(user, OutgoingText{std::move(text)});
}

base::Result<void> GatewayHandler::handle_message(IncomingMessage message) {
  const PlatformUser& user = message.user;
  if (allowed_user_ids_ && !allowed_user_ids_->contains(user.user_id)) {
    base::log::info("gateway allowlist denied unlisted user", {{"platform", user.platform}, {"user_id", user.user_id}});
    return {};
  }
  const PairingState state = pairing_store_->get(user).value_or(Unpaired{});
  if (const auto* paired = std::get_if<Paired>(&state)) return handle_paired(message, paired->session_id);
  // Guessing is stopped before any code is looked at, so a locked user's
  // tries spend nothing and learn nothing.
  if (pairing_locked(user)) return send_text(user, kLockedOut);
  if (const auto* pending = std::get_if<PendingCode>(&state)) return handle_pending_code(message, *pending);
  return try_consume_code(message);
}

base::Result<void> GatewayHandler::handle_paired(const IncomingMessage& message, const std::string& session_id) {
  const auto* broker_url = string_member(config_.platform_config, "vodever_broker_url");
  const auto* broker_token = string_member(config_.platform_config, "vodever_broker_token");
  if (broker_url && broker_token) return forward_to_broker(message, session_id, *broker_url, *broker_token);

  bool awaiting_answer = false;
  {
    std::lock_guard guard(pending_confirmations_->mutex);
    awaiting_answer = pending_confirmations_->entries.contains(message.user);
  }
  if (awaiting_answer) return handle_pending_confirmation(message.user, message.text);

  // One relay per user at a time, in arrival order; a message behind a
  // running turn waits in the user's queue, not on a thread.
  return run_in_user_queue(*turn_locks_, message.user, [handler = *this, message, session_id]() mutable {
    return handler.relay_to_session(message, session_id);
  });
}

base::Result<void> GatewayHandler::handle_pending_code(const IncomingMessage& message, const PendingCode& pending) {
  const PlatformUser& user = message.user;
  if (pending.expires_at < unix_now()) {
    NUVEX_TRY(pairing_store_->set(user, Unpaired{}));
    return send_text(user, kCodeExpired);
  }
  if (ascii_iequal(base::trim_white_space(message.text), pending.code)) {
    clear_pairing_failures(user);
    return complete_pairing(user);
  }
  if (pairing_code_candidate(message.text) && record_pairing_failure(user)) return send_text(user, kLockedOut);
  return send_text(user, kInvalidCode);
}

base::Result<void> GatewayHandler::try_consume_code(const IncomingMessage& message) {
  const PlatformUser& user = message.user;
  auto candidate = pairing_code_candidate(message.text);
  if (!candidate) return send_text(user, kWelcome);

  const std::int64_t now = unix_now();
  const auto& config = config::Config::global();
  NUVEX_TRY(PairingStore::migrate_pending_codes(config));
  auto gateway_type = NUVEX_TRY(PairingStore::consume_pending_code_in(config, *candidate, now));
  if (gateway_type && *gateway_type == config_.gateway_type) {
    clear_pairing_failures(user);
    return complete_pairing(user);
  }
  // Unknown, expired or another gateway's: each is a wrong guess.
  if (record_pairing_failure(user)) return send_text(user, kLockedOut);
  return send_text(user, gateway_type ? kOtherGateway : kWelcome);
}

bool GatewayHandler::pairing_locked(const PlatformUser& user) {
  std::lock_guard guard(pairing_attempts_->mutex);
  auto it = pairing_attempts_->users.find(user);
  if (it == pairing_attempts_->users.end() || !it->second.locked_until) return false;
  if (Clock::now() < *it->second.locked_until) return true;
  pairing_attempts_->users.erase(it);
  return false;
}

bool GatewayHandler::record_pairing_failure(const PlatformUser& user) {
  const auto now = Clock::now();
  std::lock_guard guard(pairing_attempts_->mutex);
  auto& record = pairing_attempts_->users[user];
  while (!record.failures.empty() && now - record.failures.front() > kFailureWindow) record.failures.pop_front();
  record.failures.push_back(now);
  if (record.failures.size() < kMaxCodeFailures) return false;
  record.failures.clear();
  record.locked_until = now + kLockout;
  base::log::warn("gateway pairing locked", {{"platform", user.platform}, {"user_id", user.user_id}});
  return true;
}

void GatewayHandler::clear_pairing_failures(const PlatformUser& user) {
  std::lock_guard guard(pairing_attempts_->mutex);
  pairing_attempts_->users.erase(user);
}

base::Result<void> GatewayHandler::handle_pending_confirmation(const PlatformUser& user, const std::string& text) {
  auto permission = reply_permission(text);
  if (!permission) return send_text(user, kReplyWords);
  // Answers of one user go one at a time, each to the oldest open request;
  // they never wait behind the turn that asked.
  return run_in_user_queue(*approval_locks_, user, [handler = *this, user, permission = *permission]() mutable {
    return handler.submit_pending_confirmation(user, permission);
  });
}

base::Result<void> GatewayHandler::submit_pending_confirmation(const PlatformUser& user, Permission permission) {
  std::string request_id;
  std::optional<turn::TurnAnswers> answers;
  base::CancellationToken cancel;
  {
    std::lock_guard guard(pending_confirmations_->mutex);
    auto it = pending_confirmations_->entries.find(user);
    if (it == pending_confirmations_->entries.end() || it->second.request_ids.empty()) return {};
    request_id = it->second.request_ids.front();
    answers.emplace(it->second.answers);
    cancel = it->second.cancel_token;
  }
  auto submitted = answers->deliver_confirmation(request_id, permission);
  std::lock_guard guard(pending_confirmations_->mutex);
  auto& entries = pending_confirmations_->entries;
  if (!submitted) {
    // The turn would wait for an answer that cannot reach it.
    cancel.cancel();
    entries.erase(user);
    return submitted;
  }
  if (auto it = entries.find(user); it != entries.end()) {
    auto& ids = it->second.request_ids;
    if (!ids.empty() && ids.front() == request_id) ids.pop_front();
    if (ids.empty()) entries.erase(it);
  }
  return {};
}

void GatewayHandler::deny_pending_confirmations() {
  std::unordered_map<PlatformUser, PendingConfirmation, PlatformUserHash> taken;
  {
    std::lock_guard guard(pending_confirmations_->mutex);
    taken.swap(pending_confirmations_->entries);
  }
  for (auto& [user, entry] : taken) {
    for (const auto& request_id : entry.request_ids) {
      if (auto r = entry.answers.deliver_confirmation(request_id, Permission::DenyOnce); !r) {
        base::log::error("failed to deny pending gateway confirmation",
                         {{"error", r.error().full_message()}, {"request_id", request_id}});
        entry.cancel_token.cancel();
      }
    }
  }
}

}  // namespace nuvex::gateway
