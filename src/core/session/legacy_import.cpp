#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/log.hpp"
#include "core/recipe/recipe_params.hpp"
#include "core/session/legacy_session_file.hpp"
#include "core/session/row.hpp"
#include "core/session/session_manager.hpp"
#include "core/session/store_ops.hpp"

namespace nuvex::session {

namespace {

constexpr base::log::Field kTarget{"target", "nuvex::session::session_manager"};

constexpr std::string_view kInsertLegacySession =
    "INSERT INTO sessions (\n"
    "    id, name, user_set_name, session_type, working_dir, created_at, updated_at, extension_data,\n"
    "    total_tokens, input_tokens, output_tokens,\n"
    "    cache_read_tokens, cache_write_tokens,\n"
    "    accumulated_total_tokens, accumulated_input_tokens, accumulated_output_tokens,\n"
    "    accumulated_cache_read_tokens, accumulated_cache_write_tokens,\n"
    "    accumulated_cost,\n"
    "    schedule_id, recipe_json, user_recipe_values_json,\n"
    "    provider_name, model_config_json, nuvex_mode\n"
    ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

template <class T>
base::Result<void> bind_optional_int(sqlite::Statement& st, int index, const std::optional<T>& value) {
  return value ? st.bind_int64(index, *value) : st.bind_null(index);
}

base::Result<void> bind_optional_text(sqlite::Statement& st, int index, const std::optional<std::string>& value) {
  return value ? st.bind_text(index, *value) : st.bind_null(index);
}

base::Result<void> bind_usage(sqlite::Statement& st, int first, const conversation::Usage& usage) {
  NUVEX_TRY(bind_optional_int(st, first, usage.total_tokens));
  NUVEX_TRY(bind_optional_int(st, first + 1, usage.input_tokens));
  NUVEX_TRY(bind_optional_int(st, first + 2, usage.output_tokens));
  NUVEX_TRY(bind_optional_int(st, first + 3, usage.cache_read_input_tokens));
  return bind_optional_int(st, first + 4, usage.cache_write_input_tokens);
}

template <class T>
std::optional<std::string> optional_json(const std::optional<T>& value) {
  if (!value) return std::nullopt;
  return base::to_compact(base::to_json_value(*value));
}

base::Result<void> insert_session_row(sqlite::Connection& conn, const Session& s) {
  auto insert = NUVEX_TRY(conn.prepare(kInsertLegacySession));
  NUVEX_TRY(insert.bind_text(1, s.id));
  NUVEX_TRY(insert.bind_text(2, s.name));
  NUVEX_TRY(insert.bind_int64(3, s.user_set_name ? 1 : 0));
  NUVEX_TRY(insert.bind_text(4, to_string(s.session_type)));
  NUVEX_TRY(insert.bind_text(5, detail::path_text(s.working_dir)));
  NUVEX_TRY(insert.bind_text(6, sqlite_datetime(s.created_at)));
  NUVEX_TRY(insert.bind_text(7, sqlite_datetime(s.updated_at)));
  NUVEX_TRY(insert.bind_text(8, base::to_compact(to_json(s.extension_data))));
  NUVEX_TRY(bind_usage(insert, 9, s.usage));
  NUVEX_TRY(bind_usage(insert, 14, s.accumulated_usage));
  NUVEX_TRY(s.accumulated_cost ? insert.bind_double(19, *s.accumulated_cost) : insert.bind_null(19));
  NUVEX_TRY(bind_optional_text(insert, 20, s.schedule_id));
  std::optional<Json> recipe;
  if (s.recipe) recipe = recipe::strip_unreferenced_parameters(*s.recipe);
  NUVEX_TRY(bind_optional_text(insert, 21, optional_json(recipe)));
  NUVEX_TRY(bind_optional_text(insert, 22, optional_json(s.user_recipe_values)));
  NUVEX_TRY(bind_optional_text(insert, 23, s.provider_name));
  NUVEX_TRY(bind_optional_text(insert, 24, optional_json(s.model_config)));
  NUVEX_TRY(insert.bind_text(25, conversation::to_string(s.nuvex_mode)));
  return insert.run();
}

// The row is committed on its own first, so a session whose messages fail
// is still kept, without them.
base::Result<void> store_legacy_session(sqlite::Connection& conn, const Session& session) {
  {
    auto tx = NUVEX_TRY(conn.begin(sqlite::BeginKind::Immediate));
    NUVEX_TRY(insert_session_row(conn, session));
    NUVEX_TRY(tx.commit());
  }
  auto tx = NUVEX_TRY(conn.begin(sqlite::BeginKind::Immediate));
  NUVEX_TRY(detail::write_conversation(conn, session.id, session.conversation.value_or(conversation::Conversation{})));
  return tx.commit();
}

}  // namespace

void SessionStorage::import_legacy(sqlite::Connection& conn, const std::filesystem::path& session_dir) {
  auto files = legacy::list_sessions(session_dir);
  if (!files) {
    base::log::warn("No legacy sessions found to import", {kTarget});
    return;
  }
  if (files->empty()) return;

  std::int32_t successful = 0;
  std::int32_t failed = 0;
  for (const auto& [name, path] : *files) {
    auto session = legacy::load_session(name, path);
    if (!session) {
      base::log::info(fmt::format("  ✗ Failed to load {}: {}", name, session.error().full_message()), {kTarget});
      ++failed;
      continue;
    }
    if (auto imported = store_legacy_session(conn, *session); imported) {
      base::log::info(fmt::format("  ✓ Imported: {}", name), {kTarget});
      ++successful;
    } else {
      base::log::info(fmt::format("  ✗ Failed to import {}: {}", name, imported.error().full_message()), {kTarget});
      ++failed;
    }
  }
  base::log::info(fmt::format("Import complete: {} successful, {} failed", successful, failed), {kTarget});
}

}  // namespace nuvex::session
