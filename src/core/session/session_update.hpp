#pragma once

// Changes to one session row, collected and then written in one UPDATE.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "store/sqlite/sqlite.hpp"
#include "core/session/extension_data.hpp"
#include "core/session/session.hpp"
#include "provider_types/conversation/permission.hpp"
#include "provider_types/conversation/usage.hpp"
#include "provider_types/model_config.hpp"

namespace nuvex::session {

using conversation::NuvexMode;

class SessionStorage;

// Collects changes to one session row; `apply` writes every set field in one
// UPDATE. Setters consume the builder and return it:
//
//   manager.update(id).user_provided_name("Plan").nuvex_mode(NuvexMode::Chat).apply(token);
class SessionUpdateBuilder {
 public:
  SessionUpdateBuilder(std::shared_ptr<SessionStorage> storage, std::string session_id);

  // Trimmed of Unicode white space; an empty rest changes nothing.
  SessionUpdateBuilder user_provided_name(std::string_view name) &&;
  SessionUpdateBuilder system_generated_name(std::string_view name) &&;
  SessionUpdateBuilder working_dir(std::filesystem::path dir) &&;
  SessionUpdateBuilder extension_data(ExtensionData data) &&;
  SessionUpdateBuilder schedule_id(std::optional<std::string> id) &&;
  SessionUpdateBuilder project_id(std::optional<std::string> id) &&;
  SessionUpdateBuilder provider_name(std::string name) &&;
  SessionUpdateBuilder model_config(provider_types::ModelConfig config) &&;
  // A given recipe keeps only the parameters its texts refer to.
  SessionUpdateBuilder recipe(std::optional<Json> recipe) &&;
  SessionUpdateBuilder user_recipe_values(std::optional<std::map<std::string, std::string>> values) &&;
  SessionUpdateBuilder session_type(SessionType type) &&;
  SessionUpdateBuilder nuvex_mode(NuvexMode mode) &&;
  SessionUpdateBuilder usage(conversation::Usage usage) &&;
  SessionUpdateBuilder accumulated_usage(conversation::Usage usage) &&;
  SessionUpdateBuilder accumulated_cost(std::optional<double> cost) &&;
  SessionUpdateBuilder archived_at(std::optional<TimePoint> at) &&;
  SessionUpdateBuilder parent_session_id(std::optional<std::string> id) &&;

  // Nothing set: success without touching the database. A missing session
  // fails with "Session not found: <id>".
  base::Result<void> apply(const base::CancellationToken& token) &&;

  const std::string& session_id() const { return session_id_; }

  // The slots, in the order they are written. An outer optional that is set
  // means "write this column"; an inner empty optional writes NULL.
  struct Slots {
    std::optional<std::string> name;
    std::optional<bool> user_set_name;
    std::optional<SessionType> session_type;
    std::optional<std::filesystem::path> working_dir;
    std::optional<ExtensionData> extension_data;
    std::optional<conversation::Usage> usage;
    std::optional<conversation::Usage> accumulated_usage;
    std::optional<std::optional<double>> accumulated_cost;
    std::optional<std::optional<std::string>> schedule_id;
    std::optional<std::optional<Json>> recipe;
    std::optional<std::optional<std::map<std::string, std::string>>> user_recipe_values;
    std::optional<std::string> provider_name;
    std::optional<provider_types::ModelConfig> model_config;
    std::optional<NuvexMode> nuvex_mode;
    std::optional<std::optional<TimePoint>> archived_at;
    std::optional<std::optional<std::string>> project_id;
    std::optional<std::optional<std::string>> parent_session_id;
  };
  const Slots& slots() const { return slots_; }

 private:
  std::shared_ptr<SessionStorage> storage_;
  std::string session_id_;
  Slots slots_;
};

namespace detail {

// Whether the builder has any column to write.
bool writes_anything(const SessionUpdateBuilder& builder);

// The builder's UPDATE ... RETURNING compiled and bound before its row is
// known, so a write transaction only has to name the row and run it: every
// parameter but the session id, which goes in `id_parameter`.
struct PendingUpdate {
  sqlite::Statement statement;
  int id_parameter = 0;
};
// Nothing when no slot is set. The builder's own id is not used.
base::Result<std::optional<PendingUpdate>> prepare_update_returning(sqlite::Connection& conn,
                                                                    const SessionUpdateBuilder& builder);
// Runs it on `session_id`'s row, as `run_update_returning` does; once only.
base::Result<std::optional<Session>> run_update_returning(PendingUpdate& update, std::string_view session_id);

}  // namespace detail

}  // namespace nuvex::session
