#include "core/turn/machine/session_loader.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include "base/json.hpp"
#include "base/overloaded.hpp"
#include "core/recipe/validate_recipe.hpp"
#include "core/turn/machine/usage.hpp"
#include "core/turn/turn_context.hpp"

namespace nuvex::turn::machine {

namespace {

using agent_engine::ConversationEffect;
using conversation::Message;

// How far back `SessionManager::update_tool_request_meta` looks for a request.
constexpr std::size_t kMarkSearchDepth = 100;

const conversation::ToolRequest* held_request(const Message& message, std::string_view id) {
  for (const auto& block : message.content)
    if (const auto* request = block.as<conversation::ToolRequest>(); request && request->id == id) return request;
  return nullptr;
}

// A running counter as the store adds a call's count to it (in 64 bits,
// NULL counting as 0) and a read gives it back (held to 32 bits).
std::optional<std::int32_t> added(std::optional<std::int32_t> counter, std::optional<std::int32_t> call) {
  const std::int64_t sum = std::int64_t{counter.value_or(0)} + call.value_or(0);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

base::Result<session::Session> SessionManagerLoader::load(std::string_view session_id) {
  return sessions_->get_session(session_id, true, {});
}

SessionCopy::SessionCopy(std::shared_ptr<const session::SessionManager> sessions, std::optional<session::Session> seed)
    : sessions_(std::move(sessions)), copy_(std::move(seed)) {
  if (copy_ && !copy_->conversation) copy_.reset();
}

base::Result<session::Session> SessionCopy::load(std::string_view session_id,
                                                 std::span<session::ToolRequestMetaWrite> held) {
  if (copy_ && copy_->id == session_id) return *copy_;
  copy_.reset();
  auto read = NUVEX_TRY(sessions_->get_session(session_id, true, {}));
  if (!read.conversation) return read;
  copy_ = std::move(read);
  for (auto& write : held) mark(write);
  return *copy_;
}

std::size_t SessionCopy::size() const { return copy_ && copy_->conversation ? copy_->conversation->size() : 0; }

void SessionCopy::stored(const session::Session& stepped, std::span<const NuvexEffect> effects) {
  for (const auto& effect : effects) {
    if (!copy_) return;
    stored(stepped, effect);
  }
}

void SessionCopy::stored(const session::Session& stepped, const NuvexEffect& effect) {
  std::visit(base::Overloaded{
                 [&](const ConversationEffect& e) {
                   std::visit(base::Overloaded{
                                  [&](const ConversationEffect::Append& append) {
                                    if (!turn::append_as_stored(*copy_, append.message)) forget();
                                  },
                                  // Stored in time order with their own times:
                                  // only a read tells the order they come back in.
                                  [&](const ConversationEffect::Replace&) { forget(); },
                                  [&](const ConversationEffect::ToolRequestMeta& meta) {
                                    session::ToolRequestMetaWrite write{meta.tool_request_id, meta.meta, std::nullopt};
                                    mark(write);
                                  },
                                  [&](const ConversationEffect::Visibility& visibility) {
                                    auto& conversation = *copy_->conversation;
                                    const auto& messages = std::as_const(conversation).messages();
                                    std::optional<std::size_t> at;
                                    for (std::size_t i = 0; i < messages.size(); ++i) {
                                      if (messages[i].id != visibility.message_id) continue;
                                      // Every row of the id takes the first one's metadata.
                                      if (at) return forget();
                                      at = i;
                                    }
                                    if (!at) return forget();
                                    Message changed = messages[*at];
                                    if (changed.metadata.user_visible != visibility.user_visible) {
                                      if (visibility.user_visible) {
                                        ++copy_->message_count;
                                      } else if (copy_->message_count > 0) {
                                        --copy_->message_count;
                                      }
                                    }
                                    changed.metadata.user_visible = visibility.user_visible;
                                    changed.metadata.agent_visible = visibility.agent_visible;
                                    conversation.replace_at(*at, std::move(changed));
                                  },
                              },
                              e.value);
                 },
                 // Old rows keep their content and take new flags; only a read
                 // tells what the merge left.
                 [&](const CompactedConversation&) { forget(); },
                 [&](const RecipeEffect& e) {
                   copy_->recipe.reset();
                   if (!e.recipe) return;
                   // As the column reads back: the compact text of the stored form.
                   const auto text =
                       base::to_compact(recipe::to_json(recipe::strip_unreferenced_parameters(*e.recipe)));
                   if (auto parsed = base::parse_json(text); parsed && parsed->is_object())
                     copy_->recipe = std::move(*parsed);
                 },
                 [&](const UsageEffect& e) { book(stepped, e.usage); },
             },
             effect.value);
}

void SessionCopy::book(const session::Session& stepped, const conversation::ProviderUsage& usage) {
  const auto booked = usage::booking(stepped, usage, false);
  auto& row = *copy_;
  // An unscheduled call keeps the schedule the session has.
  if (booked.schedule_id) row.schedule_id = booked.schedule_id;
  row.usage = booked.current;
  auto& total = row.accumulated_usage;
  total.total_tokens = added(total.total_tokens, booked.call.total_tokens);
  total.input_tokens = added(total.input_tokens, booked.call.input_tokens);
  total.output_tokens = added(total.output_tokens, booked.call.output_tokens);
  total.cache_read_input_tokens = added(total.cache_read_input_tokens, booked.call.cache_read_tokens);
  total.cache_write_input_tokens = added(total.cache_write_input_tokens, booked.call.cache_write_tokens);
  // A cost the database cannot hold (NaN) is stored as none.
  if (booked.call.cost && !std::isnan(*booked.call.cost))
    row.accumulated_cost = row.accumulated_cost.value_or(0.0) + *booked.call.cost;
}

// Where the store writes a mark: the newest of the last 100 messages holding
// the request, in its oldest copy of that id.
void SessionCopy::mark(session::ToolRequestMetaWrite& mark) {
  if (!copy_) return;
  auto& conversation = *copy_->conversation;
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
  if (!newest || !messages[*newest].id) return;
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

}  // namespace nuvex::turn::machine
