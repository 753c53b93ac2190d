#include "core/turn/moim.hpp"

#include <fmt/format.h>

#include <ctime>

#include "base/saturating.hpp"
#include "base/utf8.hpp"
#include "core/agents/agent.hpp"
#include "core/agents/extension_manager/lease.hpp"
#include "core/agents/turn_context_prompt.hpp"
#include "core/context_limit/context_limit.hpp"
#include "core/context_management/compaction.hpp"
#include "core/turn/agent_names.hpp"

namespace nuvex::turn::moim {

namespace {

using conversation::Message;

std::optional<session::Session> read_session(const session::SessionManager& sessions, std::string_view session_id,
                                             const base::CancellationToken& token) {
  auto session = sessions.get_session_record(session_id, token);
  if (!session) return std::nullopt;
  return std::move(*session);
}

// The limit of the session's stored model on the agent's provider; none
// without either, or when the lookup fails.
std::optional<std::size_t> context_limit_of(const session::Session* session, const Agent& agent,
                                            const base::CancellationToken& token) {
  if (!session || !session->model_config) return std::nullopt;
  auto provider = agent.get_provider();
  if (!provider || !*provider) return std::nullopt;
  auto limit = context_limit::get_context_limit(**provider, session->model_config->model_name, token);
  if (!limit) return std::nullopt;
  return *limit;
}

std::string format_time(const ZonedTime& now) {
  using namespace std::chrono;
  const auto shown = floor<minutes>(now.time) + now.offset;
  const auto day = floor<days>(shown);
  const year_month_day date(day);
  const hh_mm_ss clock(shown - day);
  const auto offset = now.offset.count();
  const auto magnitude = offset < 0 ? -offset : offset;
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:00 {}{:02d}:{:02d}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

bool limit_too_small(bool known, std::size_t limit) { return known && limit < MIN_CONTEXT_LIMIT_FOR_TURN_CONTEXT; }

}  // namespace

ZonedTime ZonedTime::local(std::chrono::system_clock::time_point time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  if (!localtime_r(&t, &parts)) return {time, std::chrono::minutes(0)};
  return {time, std::chrono::duration_cast<std::chrono::minutes>(std::chrono::seconds(parts.tm_gmtoff))};
}

std::string tag(std::string_view name, std::string_view content) {
  std::string escaped;
  escaped.reserve(content.size());
  for (char c : content) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      default: escaped += c;
    }
  }
  return fmt::format("<{0}>{1}</{0}>", name, escaped);
}

std::optional<std::string> turn_budget_part(std::uint32_t turns_used, std::uint32_t turn_limit) {
  if (turn_limit == 0) return std::nullopt;
  // Twice the turns in 64 bits: from 2^31 turns on the line is always given.
  if (2 * static_cast<std::uint64_t>(turns_used) < turn_limit) return std::nullopt;
  return fmt::format("{}/{} used", turns_used, turn_limit);
}

std::optional<std::string> compaction_remaining_line(std::optional<std::int32_t> current_total_tokens,
                                                     bool context_limit_known, std::size_t context_limit,
                                                     double compaction_threshold) {
  if (!current_total_tokens || *current_total_tokens < 1) return std::nullopt;
  if (!context_limit_known || context_limit == 0) return std::nullopt;
  if (!(compaction_threshold > 0.0 && compaction_threshold < 1.0)) return std::nullopt;
  const std::int32_t compaction_point = base::saturating_i32(compaction_threshold * static_cast<double>(context_limit));
  if (compaction_point < 1) return std::nullopt;
  const std::int64_t total = *current_total_tokens;
  if (static_cast<double>(total) / static_cast<double>(compaction_point) < 0.5) return std::nullopt;
  return fmt::format("~{}k tokens remaining", (compaction_point - total) / 1000);
}

std::optional<std::string> compute_compaction_info(const session::SessionManager& session_manager,
                                                   std::string_view session_id, const Agent& agent,
                                                   const base::CancellationToken& token) {
  const auto session = read_session(session_manager, session_id, token);
  return compute_compaction_info(session ? &*session : nullptr, agent, token);
}

std::optional<std::string> compute_compaction_info(const session::Session* session, const Agent& agent,
                                                   const base::CancellationToken& token) {
  const auto limit = context_limit_of(session, agent, token);
  return compaction_remaining_line(session ? session->usage.total_tokens : std::nullopt, limit.has_value(),
                                   limit.value_or(0), context_management::configured_auto_compact_threshold());
}

std::optional<Message> turn_context_event(const std::filesystem::path& working_dir, bool context_limit_known,
                                          std::size_t context_limit, const std::vector<std::string>& extra_parts,
                                          const ZonedTime& now) {
  if (limit_too_small(context_limit_known, context_limit)) return std::nullopt;
  std::string text = fmt::format("<{}>\n{}\n{}", TURN_CONTEXT_TAG, tag("current-time", format_time(now)),
                                 tag("working-directory", working_dir.string()));
  for (const auto& part : extra_parts) {
    if (base::trim_white_space(part).empty()) continue;
    text += "\n\n";
    text += part;
  }
  text += fmt::format("\n</{}>", TURN_CONTEXT_TAG);

  conversation::MessageMetadata metadata;
  metadata.user_visible = false;
  metadata.agent_visible = true;
  metadata.turn_context = true;
  return Message::user().with_text(text).with_metadata(std::move(metadata));
}

std::optional<Message> turn_context_message(const session::SessionManager& session_manager, std::string_view session_id,
                                            const Agent& agent, const extension_manager::ExtensionLease& lease,
                                            const std::optional<std::string>& compaction_info, std::uint32_t turns_used,
                                            std::uint32_t turn_limit, std::chrono::system_clock::time_point turn_start,
                                            const base::CancellationToken& token) {
  const auto session = read_session(session_manager, session_id, token);
  return turn_context_message(session ? &*session : nullptr, agent, lease, compaction_info, turns_used, turn_limit,
                              turn_start, token);
}

std::optional<Message> turn_context_message(const session::Session* session, const Agent& agent,
                                            const extension_manager::ExtensionLease& lease,
                                            const std::optional<std::string>& compaction_info, std::uint32_t turns_used,
                                            std::uint32_t turn_limit, std::chrono::system_clock::time_point turn_start,
                                            const base::CancellationToken& token) {
  const auto limit = context_limit_of(session, agent, token);
  // Before asking the extensions for their texts, which may be costly.
  if (limit_too_small(limit.has_value(), limit.value_or(0))) return std::nullopt;

  const std::filesystem::path working_dir = lease.working_dir ? *lease.working_dir
                                            : session         ? session->working_dir
                                                              : std::filesystem::path(".");
  std::vector<std::string> parts = lease.moim();
  if (compaction_info) parts.push_back(tag("compaction", *compaction_info));
  if (auto budget = turn_budget_part(turns_used, turn_limit)) parts.push_back(tag("turn-budget", *budget));
  return turn_context_event(working_dir, limit.has_value(), limit.value_or(0), parts, ZonedTime::local(turn_start));
}

}  // namespace nuvex::turn::moim
