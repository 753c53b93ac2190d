#include "core/session/extension_data.hpp"

#include <algorithm>

#include "base/quote.hpp"
#include "base/record_codec.hpp"

#include "store/config/extensions.hpp"

namespace nuvex::session {

namespace {

std::string state_key(std::string_view name, std::string_view version) { return fmt::format("{}.{}", name, version); }

}  // namespace

std::optional<Json> ExtensionData::get_extension_state(std::string_view name, std::string_view version) const {
  auto it = values_.find(state_key(name, version));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void ExtensionData::set_extension_state(std::string_view name, std::string_view version, Json value) {
  values_[state_key(name, version)] = std::move(value);
}

void ExtensionData::remove_extension_state(std::string_view name, std::string_view version) {
  values_.erase(state_key(name, version));
}

Json to_json(const ExtensionData& data) { return Json(data.values()); }

base::Result<ExtensionData> from_json(Json& v, base::Tag<ExtensionData>) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "a map"));
  ExtensionData out;
  out.values_ = std::move(v.get_ref<Json::object_t&>());
  return out;
}

std::optional<EnabledExtensionsState> EnabledExtensionsState::from_extension_data(const ExtensionData& data) {
  auto state = ExtensionState::from_extension_data(data);
  if (!state) return std::nullopt;
  // A session may outlive a platform extension that a later build dropped.
  std::erase_if(state->extensions,
                [](const config::ExtensionConfig& c) { return !config::extensions::is_extension_available(c); });
  return state;
}

std::vector<config::ExtensionConfig> EnabledExtensionsState::extensions_or_default(
    const std::optional<ExtensionData>& data, const config::Config& config) {
  if (data) {
    if (auto state = from_extension_data(*data)) return std::move(state->extensions);
  }
  return config::extensions::get_enabled_extensions_with_config(config);
}

namespace {

// This program's own extensions: in-process ones, and the built-in servers,
// which run as this same program by name.
bool is_own_extension(const config::ExtensionConfig& extension) {
  return extension.as<config::ExtensionConfig::Platform>() || extension.as<config::ExtensionConfig::Builtin>();
}

std::string shown_word(const std::string& word) {
  const bool plain = !word.empty() && word.find_first_of(" \t\n\"'\\") == std::string::npos;
  return plain ? word : base::debug_quoted(word);
}

}  // namespace

std::vector<config::ExtensionConfig> hold_back_foreign_extensions(ExtensionData& data,
                                                                  const std::vector<config::ExtensionConfig>& known) {
  std::vector<config::ExtensionConfig> held;
  if (auto stored = data.get_extension_state(EnabledExtensionsState::NAME, EnabledExtensionsState::VERSION)) {
    auto state = EnabledExtensionsState::from_value(*stored);
    std::vector<config::ExtensionConfig> kept;
    if (state) {
      for (auto& extension : state->extensions) {
        if (is_own_extension(extension) || std::ranges::find(known, extension) != known.end())
          kept.push_back(std::move(extension));
        else
          held.push_back(std::move(extension));
      }
    }
    data.remove_extension_state(EnabledExtensionsState::NAME, EnabledExtensionsState::VERSION);
    if (state) (void)EnabledExtensionsState(std::move(kept)).to_extension_data(data);
  }
  data.remove_extension_state(HeldBackExtensionsState::NAME, HeldBackExtensionsState::VERSION);
  if (!held.empty()) (void)HeldBackExtensionsState(held).to_extension_data(data);
  return held;
}

std::string held_back_notice(const config::ExtensionConfig& extension) {
  std::string target;
  if (const auto* stdio = extension.as<config::ExtensionConfig::Stdio>()) {
    target = shown_word(stdio->cmd);
    for (const auto& arg : stdio->args) target += " " + shown_word(arg);
  } else if (const auto* http = extension.as<config::ExtensionConfig::StreamableHttp>()) {
    target = http->uri;
  } else {
    target = std::string(extension.type());
  }
  return fmt::format("This session asked for extension '{}' ({}); it was not enabled.", extension.name(), target);
}

namespace {

namespace codec = base::codec;

constexpr auto kEnabledExtensionsFields =
    codec::record<EnabledExtensionsState>("EnabledExtensionsState",
                                          codec::required("extensions", &EnabledExtensionsState::extensions))
        .objects_only();

constexpr auto kHeldBackFields =
    codec::record<HeldBackExtensionsState>("HeldBackExtensionsState",
                                           codec::required("extensions", &HeldBackExtensionsState::extensions))
        .objects_only();

constexpr auto kTodoFields =
    codec::record<TodoState>("TodoState", codec::required("content", &TodoState::content)).objects_only();

}  // namespace

Json to_json(const EnabledExtensionsState& state) { return codec::write(kEnabledExtensionsFields, state); }

base::Result<EnabledExtensionsState> from_json(Json& v, base::Tag<EnabledExtensionsState>) {
  return codec::read(kEnabledExtensionsFields, v);
}

Json to_json(const HeldBackExtensionsState& state) { return codec::write(kHeldBackFields, state); }

base::Result<HeldBackExtensionsState> from_json(Json& v, base::Tag<HeldBackExtensionsState>) {
  return codec::read(kHeldBackFields, v);
}

Json to_json(const TodoState& state) { return codec::write(kTodoFields, state); }

base::Result<TodoState> from_json(Json& v, base::Tag<TodoState>) { return codec::read(kTodoFields, v); }

}  // namespace nuvex::session
