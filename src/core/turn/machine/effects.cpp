#include "core/turn/machine/effects.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "base/json.hpp"
#include "base/overloaded.hpp"
#include "core/recipe/validate_recipe.hpp"
#include "core/turn/machine/usage.hpp"
#include "store/sqlite/sqlite.hpp"

namespace nuvex::turn::machine {

namespace {

using agent_engine::ConversationEffect;
using conversation::Message;

// An answer is stored whole once it exists (see the header).
const base::CancellationToken kStoreToken{};

bool asks_for_tool_confirmation(const Message& message) {
  for (const auto& block : message.content) {
    const auto* action = block.as<conversation::ActionRequired>();
    if (action && std::holds_alternative<conversation::ToolConfirmationAction>(action->data)) return true;
  }
  return false;
}

std::string content_json(const Message& message) {
  base::Json blocks = base::Json::array();
  for (const auto& block : message.content) blocks.push_back(to_json(block));
  return base::to_compact(blocks);
}

// Stored metadata that is NULL or does not read counts as the default.
conversation::MessageMetadata stored_metadata(const sqlite::Statement& row) {
  if (row.column_is_null(0)) return {};
  return base::read_json_text<conversation::MessageMetadata>(row.column_text(0))
      .value_or(conversation::MessageMetadata{});
}

class Writer {
 public:
  Writer(const session::SessionManager& sessions, const session::Session& session)
      : sessions_(sessions), session_(session) {}

  base::Result<void> write(const NuvexEffect& effect) {
    return std::visit(base::Overloaded{
                          [&](const ConversationEffect& e) { return write_conversation(e); },
                          [&](const CompactedConversation& e) { return write_compacted(e); },
                          [&](const RecipeEffect& e) { return write_recipe(e); },
                          [&](const UsageEffect& e) { return usage::record(sessions_, session_, e.usage, false); },
                      },
                      effect.value);
  }

 private:
  base::Result<void> write_conversation(const ConversationEffect& effect) {
    const auto& id = session_.id;
    return std::visit(
        base::Overloaded{
            [&](const ConversationEffect::Append& e) { return sessions_.add_message(id, e.message, kStoreToken); },
            [&](const ConversationEffect::Replace& e) -> base::Result<void> {
              NUVEX_TRY(sessions_.replace_conversation(id, conversation::Conversation(e.messages), kStoreToken));
              auto estimate = NUVEX_TRY(usage::estimate_context(e.messages));
              // Only the current counts: what was spent stays spent.
              return sessions_.update(id).usage(estimate).apply(kStoreToken);
            },
            [&](const ConversationEffect::ToolRequestMeta& e) {
              return sessions_.update_tool_request_meta(id, e.tool_request_id, e.meta, kStoreToken);
            },
            [&](const ConversationEffect::Visibility& e) {
              return sessions_.storage()->update_message_metadata(
                  id, e.message_id,
                  [&](conversation::MessageMetadata metadata) {
                    metadata.user_visible = e.user_visible;
                    metadata.agent_visible = e.agent_visible;
                    return metadata;
                  },
                  kStoreToken);
            },
        },
        effect.value);
  }

  base::Result<void> write_compacted(const CompactedConversation& effect) {
    if (effect.usage) NUVEX_TRY(usage::record(sessions_, session_, *effect.usage, true));
    return save_compacted_conversation(*sessions_.storage(), session_.id, effect.messages);
  }

  base::Result<void> write_recipe(const RecipeEffect& effect) {
    std::optional<base::Json> recipe;
    if (effect.recipe) recipe = recipe::to_json(recipe::strip_unreferenced_parameters(*effect.recipe));
    return sessions_.update(session_.id).recipe(std::move(recipe)).apply(kStoreToken);
  }

  const session::SessionManager& sessions_;
  const session::Session& session_;
};

// The message an Append effect stores, else null.
const Message* appended_message(const NuvexEffect& effect) {
  const auto* conversation_effect = std::get_if<ConversationEffect>(&effect.value);
  if (!conversation_effect) return nullptr;
  const auto* append = std::get_if<ConversationEffect::Append>(&conversation_effect->value);
  return append ? &append->message : nullptr;
}

// The mark a ToolRequestMeta effect writes, else null.
const ConversationEffect::ToolRequestMeta* tool_request_meta(const NuvexEffect& effect) {
  const auto* conversation_effect = std::get_if<ConversationEffect>(&effect.value);
  if (!conversation_effect) return nullptr;
  return std::get_if<ConversationEffect::ToolRequestMeta>(&conversation_effect->value);
}

void emit_events(const NuvexEffect& effect, agent_engine::Emitter& emitter) {
  using namespace turn_types;
  std::visit(base::Overloaded{
                 [&](const ConversationEffect& e) {
                   if (const auto* append = std::get_if<ConversationEffect::Append>(&e.value)) {
                     const auto& message = append->message;
                     if (asks_for_tool_confirmation(message)) emitter.emit(MessageEvent{message});
                     if (message.metadata.usage && !message.user_visible_content().content.empty())
                       emitter.emit(MessageUsageEvent{message.id, *message.metadata.usage});
                   } else if (const auto* replace = std::get_if<ConversationEffect::Replace>(&e.value)) {
                     emitter.emit(ConversationReplaced{conversation::Conversation(replace->messages)});
                   }
                 },
                 [&](const CompactedConversation& e) {
                   emitter.emit(ConversationReplaced{conversation::Conversation(e.messages)});
                 },
                 [&](const RecipeEffect&) {},
                 [&](const UsageEffect& e) { emitter.emit(UsageUpdate{e.usage}); },
             },
             effect.value);
}

// "+session_id": through the message id's index, not a walk over every row
// of the session.
constexpr std::string_view kSelectMetadata =
    "SELECT metadata_json FROM messages WHERE +session_id = ? AND message_id = ?";
constexpr std::string_view kInsertMessage =
    "INSERT INTO messages (message_id, session_id, role, content_json, created_timestamp, metadata_json) "
    "VALUES (?, ?, ?, ?, ?, ?)";
constexpr std::string_view kUpdateMetadata =
    "UPDATE messages SET metadata_json = ? WHERE +session_id = ? AND message_id = ?";
constexpr std::string_view kTouchSession = "UPDATE sessions SET updated_at = datetime('now') WHERE id = ?";

base::Result<void> write_compacted_rows(sqlite::Connection& conn, std::string_view session_id,
                                        const std::vector<Message>& messages) {
  auto tx = NUVEX_TRY(conn.begin(sqlite::BeginKind::Immediate));
  auto select = NUVEX_TRY(conn.prepare(kSelectMetadata));
  auto insert = NUVEX_TRY(conn.prepare(kInsertMessage));
  auto update = NUVEX_TRY(conn.prepare(kUpdateMetadata));
  for (const auto& message : messages) {
    if (!message.id) return base::fail("compacted message has no id");
    const std::string& message_id = *message.id;
    NUVEX_TRY(select.reset());
    NUVEX_TRY(select.bind_text(1, session_id));
    NUVEX_TRY(select.bind_text(2, message_id));
    if (!NUVEX_TRY(select.step())) {
      NUVEX_TRY(insert.reset());
      NUVEX_TRY(insert.bind_text(1, message_id));
      NUVEX_TRY(insert.bind_text(2, session_id));
      NUVEX_TRY(insert.bind_text(3, message.role == conversation::Role::User ? "user" : "assistant"));
      NUVEX_TRY(insert.bind_text(4, content_json(message)));
      NUVEX_TRY(insert.bind_int64(5, message.created));
      NUVEX_TRY(insert.bind_text(6, base::to_compact(to_json(message.metadata))));
      NUVEX_TRY(insert.run());
      continue;
    }
    auto metadata = stored_metadata(select);
    NUVEX_TRY(select.reset());
    metadata.agent_visible = message.metadata.agent_visible;
    NUVEX_TRY(update.reset());
    NUVEX_TRY(update.bind_text(1, base::to_compact(to_json(metadata))));
    NUVEX_TRY(update.bind_text(2, session_id));
    NUVEX_TRY(update.bind_text(3, message_id));
    NUVEX_TRY(update.run());
  }
  auto touch = NUVEX_TRY(conn.prepare(kTouchSession));
  NUVEX_TRY(touch.bind_text(1, session_id));
  NUVEX_TRY(touch.run());
  return tx.commit();
}

}  // namespace

base::Result<void> save_compacted_conversation(session::SessionStorage& storage, std::string_view session_id,
                                               const std::vector<Message>& messages) {
  auto pool = NUVEX_TRY(storage.pool(kStoreToken));
  auto conn = NUVEX_TRY(pool.acquire(kStoreToken));
  auto saved = write_compacted_rows(*conn, session_id, messages);
  // Rows changed in place, which the kept conversation's stamp cannot show.
  storage.conversation_cache().invalidate(session_id);
  return saved;
}

base::Result<void> SessionManagerEffectHandler::apply_effects(const session::Session& session,
                                                              std::vector<NuvexEffect>& effects,
                                                              agent_engine::Emitter& emitter) {
  return apply(session, effects, emitter, nullptr, nullptr, nullptr);
}

base::Result<void> SessionManagerEffectHandler::apply_effects(const session::Session& session,
                                                              std::vector<NuvexEffect>& effects,
                                                              agent_engine::Emitter& emitter,
                                                              std::vector<session::ToolRequestMetaWrite>& held,
                                                              const session::TurnLeaseChange* release, bool* released) {
  return apply(session, effects, emitter, &held, release, released);
}

base::Result<void> SessionManagerEffectHandler::apply(const session::Session& session,
                                                      std::vector<NuvexEffect>& effects, agent_engine::Emitter& emitter,
                                                      std::vector<session::ToolRequestMetaWrite>* held,
                                                      const session::TurnLeaseChange* release, bool* released) {
  if (released) *released = false;
  for (auto& effect : effects) effect.ensure_message_ids();
  usage::enrich(session, effects);

  // Messages appended, usage booked and requests marked side by side go in
  // one transaction with a savepoint each, so they cost one commit and a
  // failing one still leaves the ones before it stored.
  Writer writer(*sessions_, session);
  std::vector<session::UsageBooking> bookings;
  bookings.reserve(effects.size());
  // Reserved up front: the writes point into both lists.
  std::vector<session::ToolRequestMetaWrite> marks;
  if (held) {
    marks = std::move(*held);
    held->clear();
  }
  marks.reserve(marks.size() + effects.size());
  std::vector<session::SessionWrite> run;
  for (const auto& mark : marks) run.push_back({.tool_request_meta = &mark});
  bool run_stores_rows = false;
  const auto flush = [&]() -> base::Result<void> {
    auto written = sessions_->write_each(session.id, run, kStoreToken);
    run.clear();
    run_stores_rows = false;
    return written;
  };
  for (const auto& effect : effects) {
    if (const auto* append = appended_message(effect)) {
      run.push_back({.message = append});
      run_stores_rows = true;
    } else if (const auto* usage = std::get_if<UsageEffect>(&effect.value)) {
      bookings.push_back(usage::booking(session, usage->usage, false));
      run.push_back({.usage = &bookings.back()});
      run_stores_rows = true;
    } else if (const auto* meta = tool_request_meta(effect)) {
      marks.push_back({meta->tool_request_id, meta->meta, std::nullopt});
      run.push_back({.tool_request_meta = &marks.back()});
    } else {
      NUVEX_TRY(flush());
      NUVEX_TRY(writer.write(effect));
    }
  }
  if (held && !run_stores_rows) {
    // Marks alone wait for the next write; they emit no event.
    for (const auto& write : run) held->push_back(*write.tool_request_meta);
  } else {
    // Last, so that it goes back only once everything before it is stored.
    const bool releasing = release && run_stores_rows;
    if (releasing) run.push_back({.lease = release});
    NUVEX_TRY(flush());
    if (releasing && released) *released = true;
  }
  for (const auto& effect : effects) emit_events(effect, emitter);
  return {};
}

namespace {

// An answer that books a model call and asks for no tool: the turn ends with
// it unless a later step answers.
bool answers_without_tools(const std::vector<NuvexEffect>& effects) {
  bool booked = false;
  for (const auto& effect : effects) {
    if (std::holds_alternative<UsageEffect>(effect.value)) booked = true;
    if (const auto* message = appended_message(effect))
      for (const auto& block : message->content)
        if (block.as<conversation::ToolRequest>()) return false;
  }
  return booked;
}

}  // namespace

base::Result<session::Session> SessionManagerStore::load(std::string_view session_id) {
  return copy_.load(session_id, held_);
}

base::Result<void> SessionManagerStore::retake_lease() {
  if (!lease_given_back_) return {};
  NUVEX_TRY(lease_->take(kStoreToken));
  lease_given_back_ = false;
  return {};
}

base::Result<void> SessionManagerStore::apply_effects(const session::Session& session,
                                                      std::vector<NuvexEffect>& effects,
                                                      agent_engine::Emitter& emitter) {
  if (!effects.empty()) NUVEX_TRY(retake_lease());
  const session::TurnLeaseChange* release = nullptr;
  if (lease_ && lease_->held() && answers_without_tools(effects) && (!nothing_follows_ || nothing_follows_()))
    release = lease_->release_change();
  bool released = false;
  if (auto applied = handler_.apply_effects(session, effects, emitter, held_, release, &released); !applied) {
    // What was stored before the failure is not known here.
    copy_.forget();
    return applied;
  }
  if (released) {
    lease_->committed(release);
    lease_given_back_ = true;
  }
  // The marks still held are shown as stored; the copy names the message
  // each goes to, so that their write need not look for it.
  std::size_t unnamed = 0;
  for (const auto& mark : held_)
    if (!mark.message_id) ++unnamed;
  for (const auto& effect : effects) {
    const auto* meta = tool_request_meta(effect);
    if (!meta || unnamed == 0) {
      copy_.stored(session, std::span(&effect, 1));
      continue;
    }
    auto waiting = std::ranges::find_if(held_, [&](const session::ToolRequestMetaWrite& mark) {
      return !mark.message_id && mark.tool_request_id == meta->tool_request_id;
    });
    if (waiting == held_.end()) {
      copy_.stored(session, std::span(&effect, 1));
      continue;
    }
    copy_.mark(*waiting);
    --unnamed;
  }
  // Stored now, its commit made durable by the next one that waits for the
  // disk (normally the call's response, moments later).
  if (copy_.size() > kHoldMarksUpTo) return store_held(session.id, session::CommitWait::with_next_write);
  return {};
}

base::Result<void> SessionManagerStore::finish(std::string_view session_id) {
  return store_held(session_id, session::CommitWait::disk);
}

base::Result<void> SessionManagerStore::store_held(std::string_view session_id, session::CommitWait wait) {
  if (held_.empty()) return {};
  NUVEX_TRY(retake_lease());
  std::vector<session::SessionWrite> run;
  run.reserve(held_.size());
  for (const auto& mark : held_) run.push_back({.tool_request_meta = &mark});
  auto written = sessions_->write_each(session_id, run, kStoreToken, wait);
  held_.clear();
  return written;
}

}  // namespace nuvex::turn::machine
