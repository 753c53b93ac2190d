#pragma once

// Small pieces of extension state a session keeps besides its conversation,
// stored together as one JSON object in the session row, and the typed
// states that live in it.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/record.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::config {
class Config;
}  // namespace nuvex::config

namespace nuvex::session {

using base::Json;

// A map from "<name>.<version>" to any JSON value. Members this program does
// not know (another version's state, say) are kept untouched through reads
// and writes.
class ExtensionData {
 public:
  ExtensionData() = default;

  // The value stored under name + "." + version, if any.
  std::optional<Json> get_extension_state(std::string_view name, std::string_view version) const;
  // Stores the value under name + "." + version, replacing an earlier one.
  void set_extension_state(std::string_view name, std::string_view version, Json value);
  // Drops the value stored under name + "." + version, if any.
  void remove_extension_state(std::string_view name, std::string_view version);

  const Json::object_t& values() const { return values_; }
  bool empty() const { return values_.empty(); }

  bool operator==(const ExtensionData&) const = default;

 private:
  friend base::Result<ExtensionData> from_json(Json& v, base::Tag<ExtensionData>);
  Json::object_t values_;
};

Json to_json(const ExtensionData& data);
// Any JSON object; every member is kept.
base::Result<ExtensionData> from_json(Json& v, base::Tag<ExtensionData>);

// The operations every typed state shares, written once in terms of the
// state's NAME, VERSION and record codec (`to_json` / `from_json`):
//
//   struct TodoState : ExtensionState<TodoState> {
//     static constexpr std::string_view NAME = "todo", VERSION = "v0";
//     ...
//   };
//
// The version is part of the key, so a state stored under another version is
// invisible to this one (and left alone).
template <class State>
class ExtensionState {
 public:
  static base::Result<State> from_value(const Json& value) {
    auto state = base::read_json_value<State>(value);
    if (!state) {
      return base::fail(fmt::format("Failed to deserialize {} state: {}", State::NAME, state.error().full_message()));
    }
    return std::move(*state);
  }

  base::Result<Json> to_value() const {
    try {
      return to_json(static_cast<const State&>(*this));
    } catch (const Json::exception& e) {
      return base::fail(fmt::format("Failed to serialize {} state: {}", State::NAME, e.what()));
    }
  }

  // Absent when the key is missing or its value does not read as the state;
  // a damaged state is no reason to refuse the session.
  static std::optional<State> from_extension_data(const ExtensionData& data) {
    auto value = data.get_extension_state(State::NAME, State::VERSION);
    if (!value) return std::nullopt;
    auto state = State::from_value(*value);
    if (!state) return std::nullopt;
    return std::move(*state);
  }

  // Leaves `data` unchanged on error.
  base::Result<void> to_extension_data(ExtensionData& data) const {
    data.set_extension_state(State::NAME, State::VERSION, NUVEX_TRY(to_value()));
    return {};
  }

  bool operator==(const ExtensionState&) const = default;
};

// The extensions a session runs with.
struct EnabledExtensionsState : ExtensionState<EnabledExtensionsState> {
  static constexpr std::string_view NAME = "enabled_extensions";
  static constexpr std::string_view VERSION = "v0";

  EnabledExtensionsState() = default;
  explicit EnabledExtensionsState(std::vector<config::ExtensionConfig> extensions)
      : extensions(std::move(extensions)) {}

  std::vector<config::ExtensionConfig> extensions;

  // As the shared reading, then without the platform extensions this build
  // no longer has (stored order kept).
  static std::optional<EnabledExtensionsState> from_extension_data(const ExtensionData& data);

  // The session's stored list when it has a readable one (even an empty
  // one), else the enabled extensions of `config`.
  static std::vector<config::ExtensionConfig> extensions_or_default(const std::optional<ExtensionData>& data,
                                                                    const config::Config& config);

  bool operator==(const EnabledExtensionsState&) const = default;
};

// Extensions that arrived with a session made elsewhere (an imported file)
// and were not enabled: kept with the session so that the user can see what
// it asked for, never started from here.
struct HeldBackExtensionsState : ExtensionState<HeldBackExtensionsState> {
  static constexpr std::string_view NAME = "held_back_extensions";
  static constexpr std::string_view VERSION = "v0";

  HeldBackExtensionsState() = default;
  explicit HeldBackExtensionsState(std::vector<config::ExtensionConfig> extensions)
      : extensions(std::move(extensions)) {}

  std::vector<config::ExtensionConfig> extensions;

  bool operator==(const HeldBackExtensionsState&) const = default;
};

// Makes the extension list of a session from another machine safe to
// resume here: an entry stays enabled only when it is one of this program's
// own (platform and built-in extensions) or the same as one in `known`,
// what this machine's user configured or enabled. Every other entry (a
// command to run, a server to reach) moves to HeldBackExtensionsState,
// replacing whatever the file put there, and is returned. A list that does
// not read is dropped whole, so the session starts with this machine's
// defaults.
std::vector<config::ExtensionConfig> hold_back_foreign_extensions(ExtensionData& data,
                                                                  const std::vector<config::ExtensionConfig>& known);

// What the user is told of one held-back entry: its name and what it would
// have run or reached.
std::string held_back_notice(const config::ExtensionConfig& extension);

// The to-do list, as the to-do extension writes it.
struct TodoState : ExtensionState<TodoState> {
  static constexpr std::string_view NAME = "todo";
  static constexpr std::string_view VERSION = "v0";

  TodoState() = default;
  explicit TodoState(std::string content) : content(std::move(content)) {}

  std::string content;

  bool operator==(const TodoState&) const = default;
};

// {"extensions": [...]} and {"content": "..."}.
Json to_json(const EnabledExtensionsState& state);
base::Result<EnabledExtensionsState> from_json(Json& v, base::Tag<EnabledExtensionsState>);
Json to_json(const HeldBackExtensionsState& state);
base::Result<HeldBackExtensionsState> from_json(Json& v, base::Tag<HeldBackExtensionsState>);
Json to_json(const TodoState& state);
base::Result<TodoState> from_json(Json& v, base::Tag<TodoState>);

}  // namespace nuvex::session
