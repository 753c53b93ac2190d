#pragma once

// The options from which a terminal session is built: filled by the
// dispatch, `run` and the command handlers, consumed by `build_session`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "cli/tree/records.hpp"
#include "core/recipe/recipe.hpp"
#include "core/session/session.hpp"

namespace nuvex::cli {

// The name of a session the command line creates without a user-given one.
inline constexpr std::string_view kDefaultSessionName = "CLI Session";

// A session the builder creates itself, once it knows the provider, model,
// extensions and mode: they are stored with it in one transaction.
struct NewSession {
  std::string name;
  // A name the user gave (stored trimmed), which session naming then leaves
  // alone; one that trims to nothing is stored as it is, as no user's name.
  bool user_named = false;
  session::SessionType type = session::SessionType::User;

  bool operator==(const NewSession&) const = default;
};

struct SessionBuilderConfig {
  // The recipe of the run: its settings, extensions, response and retry
  // block shape the session, which stores it as compact JSON.
  std::optional<recipe::Recipe> recipe;
  // `--with-extension` values.
  std::vector<std::string> extensions;
  std::vector<StreamableHttpOptions> streamable_http_extensions;
  // `--with-builtin` values, each possibly comma-separated.
  std::vector<std::string> builtins;
  std::string output_format = "text";
  // The stored session to build on; without one, `new_session` is created.
  std::optional<std::string> session_id;
  std::optional<NewSession> new_session;
  std::optional<std::string> additional_system_prompt;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> scheduled_job_id;
  std::optional<std::string> container;
  std::optional<std::uint32_t> max_tool_repetitions;
  std::optional<std::uint32_t> max_turns;
  bool resume = false;
  bool fork = false;
  bool no_session = false;
  bool no_profile = false;
  bool debug = false;
  bool interactive = false;
  bool quiet = false;
  bool stats = false;

  bool operator==(const SessionBuilderConfig&) const = default;
};

}  // namespace nuvex::cli
