#include "core/session/session_update.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <span>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "core/recipe/recipe_params.hpp"
#include "core/session/row.hpp"

namespace nuvex::session {

namespace {

using BoundValue = std::variant<std::monostate, std::string, std::int64_t, double>;

// The UPDATE a builder stands for: one "column = ?" per set column, in the
// fixed slot order, and the values to bind in that order.
struct UpdateStatement {
  std::vector<std::string_view> columns;
  std::vector<BoundValue> values;

  void add(std::string_view column, BoundValue value) {
    columns.push_back(column);
    values.push_back(std::move(value));
  }
  template <class T>
  void add_optional(std::string_view column, const std::optional<T>& value) {
    if (value) {
      add(column, BoundValue(*value));
    } else {
      add(column, std::monostate{});
    }
  }
  void add_usage(std::span<const std::string_view, 5> names, const conversation::Usage& usage) {
    auto count = [](const std::optional<std::int32_t>& v) -> BoundValue {
      return v ? BoundValue(std::int64_t{*v}) : BoundValue(std::monostate{});
    };
    add(names[0], count(usage.total_tokens));
    add(names[1], count(usage.input_tokens));
    add(names[2], count(usage.output_tokens));
    add(names[3], count(usage.cache_read_input_tokens));
    add(names[4], count(usage.cache_write_input_tokens));
  }
};

constexpr std::array<std::string_view, 5> kUsageColumns = {"total_tokens", "input_tokens", "output_tokens",
                                                           "cache_read_tokens", "cache_write_tokens"};
constexpr std::array<std::string_view, 5> kAccumulatedUsageColumns = {
    "accumulated_total_tokens", "accumulated_input_tokens", "accumulated_output_tokens",
    "accumulated_cache_read_tokens", "accumulated_cache_write_tokens"};

UpdateStatement build_update(const SessionUpdateBuilder::Slots& s) {
  UpdateStatement u;
  if (s.name) u.add("name", *s.name);
  if (s.user_set_name) u.add("user_set_name", std::int64_t{*s.user_set_name ? 1 : 0});
  if (s.session_type) u.add("session_type", std::string(to_string(*s.session_type)));
  if (s.working_dir) u.add("working_dir", detail::path_text(*s.working_dir));
  if (s.extension_data) u.add("extension_data", base::to_compact(to_json(*s.extension_data)));
  if (s.usage) u.add_usage(kUsageColumns, *s.usage);
  if (s.accumulated_usage) u.add_usage(kAccumulatedUsageColumns, *s.accumulated_usage);
  if (s.accumulated_cost) u.add_optional("accumulated_cost", *s.accumulated_cost);
  if (s.schedule_id) u.add_optional("schedule_id", *s.schedule_id);
  if (s.recipe) {
    const auto& recipe = *s.recipe;
    u.add_optional("recipe_json", recipe ? std::optional(base::to_compact(*recipe)) : std::nullopt);
  }
  if (s.user_recipe_values) {
    const auto& values = *s.user_recipe_values;
    u.add_optional("user_recipe_values_json",
                   values ? std::optional(base::to_compact(base::to_json_value(*values))) : std::nullopt);
  }
  if (s.provider_name) u.add("provider_name", *s.provider_name);
  if (s.model_config) u.add("model_config_json", base::to_compact(to_json(*s.model_config)));
  if (s.nuvex_mode) u.add("nuvex_mode", std::string(conversation::to_string(*s.nuvex_mode)));
  if (s.archived_at) {
    const auto& at = *s.archived_at;
    u.add_optional("archived_at", at ? std::optional(base::format_rfc3339(*at)) : std::nullopt);
  }
  if (s.project_id) u.add_optional("project_id", *s.project_id);
  if (s.parent_session_id) u.add_optional("parent_session_id", *s.parent_session_id);
  return u;
}

base::Result<void> bind(sqlite::Statement& st, int index, const BoundValue& value) {
  struct Binder {
    sqlite::Statement& st;
    int index;
    base::Result<void> operator()(std::monostate) const { return st.bind_null(index); }
    base::Result<void> operator()(const std::string& v) const { return st.bind_text(index, v); }
    base::Result<void> operator()(std::int64_t v) const { return st.bind_int64(index, v); }
    base::Result<void> operator()(double v) const { return st.bind_double(index, v); }
  };
  return std::visit(Binder{st, index}, value);
}

// Runs a non-empty update and returns the number of rows it changed.
base::Result<sqlite::Statement> prepare_update(sqlite::Connection& conn, const UpdateStatement& update,
                                               std::string_view id, std::string_view tail) {
  std::string sql = fmt::format("UPDATE sessions SET {} = ?, updated_at = datetime('now') WHERE id = ?{}",
                                fmt::join(update.columns, " = ?, "), tail);
  auto st = NUVEX_TRY(conn.prepare(sql));
  int index = 1;
  for (const auto& value : update.values) NUVEX_TRY(bind(st, index++, value));
  NUVEX_TRY(st.bind_text(index, id));
  return st;
}

base::Result<std::int64_t> run_statement(sqlite::Connection& conn, const UpdateStatement& update, std::string_view id) {
  auto st = NUVEX_TRY(prepare_update(conn, update, id, ""));
  NUVEX_TRY(st.run());
  return conn.changes();
}

// A name counts only when something is left of it once trimmed.
std::optional<std::string> trimmed_name(std::string_view name) {
  auto trimmed = base::trim_white_space(name);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

// --- Setters -------------------------------------------------------------------

SessionUpdateBuilder SessionUpdateBuilder::user_provided_name(std::string_view name) && {
  if (auto trimmed = trimmed_name(name)) {
    slots_.name = std::move(*trimmed);
    slots_.user_set_name = true;
  }
  return std::move(*this);
}

SessionUpdateBuilder SessionUpdateBuilder::system_generated_name(std::string_view name) && {
  if (auto trimmed = trimmed_name(name)) {
    slots_.name = std::move(*trimmed);
    slots_.user_set_name = false;
  }
  return std::move(*this);
}

SessionUpdateBuilder SessionUpdateBuilder::working_dir(std::filesystem::path dir) && {
  slots_.working_dir = std::move(dir);
  return std::move(*this);
}

SessionUpdateBuilder SessionUpdateBuilder::extension_data(ExtensionData data) && {
  slots_.extension_data = std::move(data);
  return std::move(*this);
}

SessionUpdateBuilder SessionUpdateBuilder::schedule_id(std::optional<std::string> id) && {
  slots_.schedule_id = std::move(id);
  return std::move(*this);
}

SessionUpdateBuilder SessionUpdateBuilder::project_id(std::optional<std::string> id) && {
  slots_.project_id = std::move(id);
  return std::move(*this);
}

SessionUpdateBuilder SessionUpdateBuilder::provider_name(std::string name) && {
  slots_.provider_name = std::move(name);
  return std::move(*this);
}

SessionUpdateBuilder SessionUpdateBuilder::model_config(provider_types::ModelConfig config) && {
  slots_.model_config = std::move(config);
  return std::move(*this);
}

SessionUpdateBuilder SessionUpdateBuilder::recipe(std::optional<Json> recipe) && {
  if (recipe) recipe = recipe::strip_unreferenced_parameters(std::move(*recipe));
  slots_.recipe = std::move(recipe);
  return std::move(*this);
}

SessionUpdateBuilder SessionUpdateBuilder::user_recipe_values(
    std::optional<std::map<std::string, std::string>> values) && {
  slots_.user_recipe_values = std::move(values);
  return std::move(*this);
}

SessionUpdateBuilder SessionUpdateBuilder::session_type(SessionType type) && {
  slots_.session_type = type;
  return std::move(*this);
}

SessionUpdateBuilder SessionUpdateBuilder::nuvex_mode(NuvexMode mode) && {
  slots_.nuvex_mode = mode;
  return std::move(*this);
}

SessionUpdateBuilder SessionUpdateBuilder::usage(conversation::Usage usage) && {
  slots_.usage = usage;
  return std::move(*this);
}

SessionUpdateBuilder SessionUpdateBuilder::accumulated_usage(conversation::Usage usage) && {
  slots_.accumulated_usage = usage;
  return std::move(*this);
}

SessionUpdateBuilder SessionUpdateBuilder::accumulated_cost(std::optional<double> cost) && {
  slots_.accumulated_cost = cost;
  return std::move(*this);
}

SessionUpdateBuilder SessionUpdateBuilder::archived_at(std::optional<TimePoint> at) && {
  slots_.archived_at = at;
  return std::move(*this);
}

SessionUpdateBuilder SessionUpdateBuilder::parent_session_id(std::optional<std::string> id) && {
  slots_.parent_session_id = std::move(id);
  return std::move(*this);
}

// --- Writing -------------------------------------------------------------------

namespace detail {

bool writes_anything(const SessionUpdateBuilder& builder) { return !build_update(builder.slots()).columns.empty(); }

base::Result<std::int64_t> run_update(sqlite::Connection& conn, const SessionUpdateBuilder& builder) {
  auto update = build_update(builder.slots());
  if (update.columns.empty()) return 0;
  return run_statement(conn, update, builder.session_id());
}

base::Result<std::optional<PendingUpdate>> prepare_update_returning(sqlite::Connection& conn,
                                                                    const SessionUpdateBuilder& builder) {
  auto update = build_update(builder.slots());
  if (update.columns.empty()) return std::nullopt;
  auto st = NUVEX_TRY(prepare_update(conn, update, builder.session_id(), " RETURNING *"));
  return PendingUpdate{std::move(st), static_cast<int>(update.values.size()) + 1};
}

base::Result<std::optional<Session>> run_update_returning(PendingUpdate& update, std::string_view session_id) {
  // Taken out, so the statement is finished with here, before the caller's
  // transaction ends, whatever the outcome.
  sqlite::Statement st = std::move(update.statement);
  NUVEX_TRY(st.bind_text(update.id_parameter, session_id));
  if (!NUVEX_TRY(st.step())) return std::nullopt;
  auto session = NUVEX_TRY(read_session_row(st));
  // Finished, so the update is complete before the caller commits.
  NUVEX_TRY(st.run());
  return session;
}

base::Result<std::optional<Session>> run_update_returning(sqlite::Connection& conn,
                                                          const SessionUpdateBuilder& builder) {
  auto pending = NUVEX_TRY(prepare_update_returning(conn, builder));
  if (!pending) return std::nullopt;
  return run_update_returning(*pending, builder.session_id());
}

}  // namespace detail

}  // namespace nuvex::session
