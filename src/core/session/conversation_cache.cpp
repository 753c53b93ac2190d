#include "core/session/conversation_cache.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace nuvex::session {

ConversationCache::ConversationCache(std::size_t max_sessions, std::size_t max_bytes)
    : max_sessions_(max_sessions), max_bytes_(max_bytes) {}

std::uint64_t ConversationCache::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

bool ConversationCache::contains(std::string_view session_id) const {
  std::lock_guard lock(mu_);
  return std::ranges::any_of(slots_, [&](const Slot& slot) { return slot.session_id == session_id; });
}

ConversationCache::Slot* ConversationCache::find_slot(std::string_view session_id) {
  auto it = std::ranges::find_if(slots_, [&](const Slot& slot) { return slot.session_id == session_id; });
  return it == slots_.end() ? nullptr : &*it;
}

void ConversationCache::drop(std::vector<Slot>::iterator slot) {
  bytes_ -= slot->entry.bytes;
  slots_.erase(slot);
  ++generation_;
}

void ConversationCache::trim() {
  while (!slots_.empty() && (slots_.size() > max_sessions_ || bytes_ > max_bytes_))
    drop(std::ranges::min_element(slots_, {}, &Slot::used));
}

std::optional<CachedConversation> ConversationCache::find(std::string_view session_id, const MessageRowsStamp& stamp,
                                                          const RowsVouch& seen) {
  std::lock_guard lock(mu_);
  Slot* slot = find_slot(session_id);
  if (!slot) return std::nullopt;
  if (slot->entry.stamp != stamp) {
    drop(slots_.begin() + (slot - slots_.data()));
    return std::nullopt;
  }
  slot->used = ++clock_;
  slot->vouch = seen;
  return slot->entry;
}

std::optional<CachedConversation> ConversationCache::find_vouched(std::string_view session_id, const RowsVouch& now) {
  std::lock_guard lock(mu_);
  Slot* slot = find_slot(session_id);
  if (!slot || now.connection == 0 || slot->vouch != now) return std::nullopt;
  slot->used = ++clock_;
  return slot->entry;
}

std::optional<MessageRowsStamp> ConversationCache::vouched_stamp(std::string_view session_id, const RowsVouch& now) {
  std::lock_guard lock(mu_);
  Slot* slot = find_slot(session_id);
  if (!slot || now.connection == 0 || slot->vouch != now) return std::nullopt;
  return slot->entry.stamp;
}

void ConversationCache::store(std::string_view session_id, CachedConversation entry, std::uint64_t generation,
                              const RowsVouch& vouch) {
  std::lock_guard lock(mu_);
  if (generation != generation_) return;
  if (entry.bytes > max_bytes_) return;
  if (Slot* slot = find_slot(session_id)) drop(slots_.begin() + (slot - slots_.data()));
  bytes_ += entry.bytes;
  slots_.push_back({std::string(session_id), std::move(entry), ++clock_, vouch});
  trim();
}

void ConversationCache::append(std::string_view session_id, const MessageRowsStamp& before,
                               const MessageRowsStamp& after, std::optional<conversation::Message> message,
                               std::optional<std::chrono::system_clock::time_point> at, std::size_t bytes,
                               const RowsVouch& vouch) {
  std::lock_guard lock(mu_);
  Slot* slot = find_slot(session_id);
  if (!slot) return;
  auto& entry = slot->entry;
  // A row reading back would skip, or one that sorts before the newest,
  // leaves a list this entry cannot show.
  if (entry.stamp != before || !message || message->created < entry.newest_created) {
    drop(slots_.begin() + (slot - slots_.data()));
    return;
  }
  entry.stamp = after;
  entry.newest_created = message->created;
  if (message->metadata.user_visible) ++entry.visible_count;
  if (at && (!entry.last_message_at || *at > *entry.last_message_at)) entry.last_message_at = at;
  entry.conversation.push(std::move(*message));
  entry.bytes += bytes;
  bytes_ += bytes;
  slot->used = ++clock_;
  slot->vouch = vouch;
  trim();
}

void ConversationCache::replace(std::string_view session_id, std::string_view message_id, ChangedMessage change,
                                std::ptrdiff_t bytes_delta) {
  auto& [stamp, message, vouch] = change;
  std::lock_guard lock(mu_);
  ++generation_;
  Slot* slot = find_slot(session_id);
  if (!slot) return;
  auto& entry = slot->entry;
  const auto& messages = std::as_const(entry.conversation).messages();
  const auto same_id = [&](const conversation::Message& kept) { return kept.id && *kept.id == message_id; };
  const auto at = std::ranges::find_if(messages, same_id);
  // Only a message the entry holds once, and that still reads back, can be
  // put in its place.
  if (entry.stamp != stamp || !message || at == messages.end() ||
      std::ranges::find_if(std::next(at), messages.end(), same_id) != messages.end() ||
      static_cast<std::ptrdiff_t>(entry.bytes) + bytes_delta < 0) {
    drop(slots_.begin() + (slot - slots_.data()));
    return;
  }
  if (at->metadata.user_visible) --entry.visible_count;
  if (message->metadata.user_visible) ++entry.visible_count;
  entry.conversation.replace_at(static_cast<std::size_t>(at - messages.begin()), std::move(*message));
  entry.bytes = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(entry.bytes) + bytes_delta);
  bytes_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(bytes_) + bytes_delta);
  slot->used = ++clock_;
  slot->vouch = vouch;
  trim();
}

void ConversationCache::revouch(const RowsVouch& before, const RowsVouch& after) {
  if (before.connection == 0 || before.connection != after.connection) return;
  std::lock_guard lock(mu_);
  for (auto& slot : slots_)
    if (slot.vouch == before) slot.vouch = after;
}

void ConversationCache::invalidate(std::string_view session_id) {
  std::lock_guard lock(mu_);
  if (Slot* slot = find_slot(session_id)) {
    drop(slots_.begin() + (slot - slots_.data()));
  } else {
    ++generation_;
  }
}

}  // namespace nuvex::session
