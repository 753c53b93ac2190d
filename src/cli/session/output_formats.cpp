#include "cli/session/output_formats.hpp"

#include "cli/session/output/render_support.hpp"

namespace nuvex::cli {

namespace {
// "total_tokens" always, the other figures only when known.
void put_usage(base::Json& object, const UsageFigures& usage) {
  object["total_tokens"] = usage.total_tokens ? base::Json(*usage.total_tokens) : base::Json(nullptr);
  auto put = [&](const char* key, const auto& value) {
    if (value) object[key] = *value;
  };
  put("input_tokens", usage.input_tokens);
  put("output_tokens", usage.output_tokens);
  put("cache_read_input_tokens", usage.cache_read_input_tokens);
  put("cache_write_input_tokens", usage.cache_write_input_tokens);
  put("cost_usd", usage.cost_usd);
}
}  // namespace

UsageFigures UsageFigures::from(const std::optional<session::SessionUsageTotals>& totals) {
  if (!totals) return {};
  UsageFigures figures;
  figures.total_tokens = totals->total_tokens;
  figures.input_tokens = totals->input_tokens;
  figures.output_tokens = totals->output_tokens;
  figures.cache_read_input_tokens = totals->cache_read_tokens;
  figures.cache_write_input_tokens = totals->cache_write_tokens;
  figures.cost_usd = totals->total_cost;
  return figures;
}

UsageFigures read_usage_figures(const session::SessionManager& sessions, std::string_view session_id) {
  auto totals = sessions.get_session_usage_totals(session_id, {});
  return UsageFigures::from(totals ? std::optional(std::move(*totals)) : std::nullopt);
}

base::Json to_json(const JsonMetadata& metadata) {
  base::Json object = base::Json::object();
  put_usage(object, metadata.usage);
  object["status"] = metadata.status;
  return object;
}

base::Json to_json(const JsonOutput& output) {
  base::Json messages = base::Json::array();
  for (const auto& message : output.messages) messages.push_back(conversation::to_json(message));
  return {{"messages", std::move(messages)}, {"metadata", to_json(output.metadata)}};
}

void print_json_output(const JsonOutput& output) { output::out_direct(base::to_pretty(to_json(output)) + "\n"); }

base::Json to_json(const StreamEvent& event) {
  return std::visit(
      [](const auto& e) -> base::Json {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, MessageStreamEvent>) {
          return {{"type", "message"}, {"message", conversation::to_json(e.message)}};
        } else if constexpr (std::is_same_v<T, NotificationEvent>) {
          return to_json(e);
        } else if constexpr (std::is_same_v<T, ErrorStreamEvent>) {
          return {{"type", "error"}, {"error", e.error}};
        } else {
          base::Json object = {{"type", "complete"}};
          put_usage(object, e.usage);
          return object;
        }
      },
      event);
}

void emit_stream_event(const StreamEvent& event) {
  // The writer replaces bytes that are not UTF-8 and writes non-finite
  // numbers as null, so every event makes a line.
  output::out_direct(base::to_compact(to_json(event)) + "\n");
}

}  // namespace nuvex::cli
