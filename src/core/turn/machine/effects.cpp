#include "core/turn/machine/effects.hpp"

#include <utility>

#include "base/json.hpp"
#include "base/overloaded.hpp"
#include "core/recipe/validate_recipe.hpp"
#include "core/turn/machine/usage.hpp"
#include "store/sqlite/sqlite.hpp"

namespace nuvex::state_machine {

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

const conversation::ToolRequest* held_request(const Message& message, std::string_view id) {
  for (const auto& block : message.content)
    if (const auto* request = block.as<conversation::ToolRequest>(); request && request->id == id) return request;
  return nullptr;
}

// How far back `SessionManager::update_tool_request_meta` looks for a request.
constexpr std::size_t kMarkSearchDepth = 100;

// Merges each held mark into the loaded conversation where the store is to
// write it (`SessionManager::update_tool_request_meta`: the newest of the
// last 100 messages holding the request, in its oldest copy of that id) and
// notes that message's id for the write, which then need not look for it.
void merge_held_marks(conversation::Conversation& conversation, std::vector<session::ToolRequestMetaWrite>& marks) {
  for (auto& mark : marks) {
    const auto& messages = std::as_const(conversation).messages();
    const std::size_t oldest = messages.size() > kMarkSearchDepth ? messages.size() - kMarkSearchDepth : 0;
    std::optional<std::size_t> newest;
    for (std::size_t i = messages.size(); i > oldest; --i) {
      if (held_request(messages[i - 1], mark.tool_request_id)) {
        newest = i - 1;
        break;
      }
    }
    // Without an id the store writes nothing either.
    if (!newest || !messages[*newest].id) continue;
    const std::string& message_id = *messages[*newest].id;
    std::size_t at = *newest;
    for (std::size_t i = 0; i < *newest; ++i) {
      if (messages[i].id == message_id && held_request(messages[i], mark.tool_request_id)) {
        at = i;
        break;
      }
    }
    Message marked = messages[at];
    for (auto& block : marked.content) {
      auto* request = block.as<conversation::ToolRequest>();
      if (!request || request->id != mark.tool_request_id) continue;
      request->meta = session::merge_tool_meta(std::move(request->meta), mark.meta);
      break;
    }
    mark.message_id = message_id;
    conversation.replace_at(at, std::move(marked));
  }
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
  return apply(session, effects, emitter, nullptr);
}

base::Result<void> SessionManagerEffectHandler::apply_effects(const session::Session& session,
                                                              std::vector<NuvexEffect>& effects,
                                                              agent_engine::Emitter& emitter,
                                                              std::vector<session::ToolRequestMetaWrite>& held) {
  return apply(session, effects, emitter, &held);
}

base::Result<void> SessionManagerEffectHandler::apply(const session::Session& session,
                                                      std::vector<NuvexEffect>& effects, agent_engine::Emitter& emitter,
                                                      std::vector<session::ToolRequestMetaWrite>* held) {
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
    NUVEX_TRY(flush());
  }
  for (const auto& effect : effects) emit_events(effect, emitter);
  return {};
}

base::Result<session::Session> SessionManagerStore::load(std::string_view session_id) {
  auto session = NUVEX_TRY(sessions_->get_session(session_id, true, {}));
  loaded_messages_ = session.conversation ? session.conversation->size() : 0;
  if (!held_.empty() && session.conversation) merge_held_marks(*session.conversation, held_);
  return session;
}

base::Result<void> SessionManagerStore::apply_effects(const session::Session& session,
                                                      std::vector<NuvexEffect>& effects,
                                                      agent_engine::Emitter& emitter) {
  NUVEX_TRY(handler_.apply_effects(session, effects, emitter, held_));
  // Stored now, its commit made durable by the next one that waits for the
  // disk (normally the call's response, moments later).
  if (loaded_messages_ > kHoldMarksUpTo) return store_held(session.id, session::CommitWait::with_next_write);
  return {};
}

base::Result<void> SessionManagerStore::finish(std::string_view session_id) {
  return store_held(session_id, session::CommitWait::disk);
}

base::Result<void> SessionManagerStore::store_held(std::string_view session_id, session::CommitWait wait) {
  if (held_.empty()) return {};
  std::vector<session::SessionWrite> run;
  run.reserve(held_.size());
  for (const auto& mark : held_) run.push_back({.tool_request_meta = &mark});
  auto written = sessions_->write_each(session_id, run, kStoreToken, wait);
  held_.clear();
  return written;
}

}  // namespace nuvex::state_machine
