#include "core/hooks/hooks_file.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "core/plugins/manifest.hpp"

namespace nuvex::hooks {
namespace {

using base::Error;
using base::Json;

std::string path_text(const std::filesystem::path& path) { return path.string(); }

Error at(std::string message, const Error& cause) { return Error(std::move(message)).caused_by(cause); }

base::Result<std::chrono::seconds> read_timeout(const Json& action) {
  auto it = action.find("timeout");
  if (it == action.end() || it->is_null()) return std::chrono::seconds(30);
  auto secs = base::read_u64(*it);
  if (!secs) return std::unexpected(std::move(secs).error().context("invalid `timeout`"));
  // The clock counts in nanoseconds; beyond its range there is no deadline.
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
      std::min<std::uint64_t>(*secs, static_cast<std::uint64_t>(std::chrono::seconds::max().count()))));
}

struct RawAction {
  std::string command;
  std::chrono::seconds timeout;
  std::optional<Json> on_failure;  // present, `null` included
};

// Nothing when the action is skipped (another type, no command).
base::Result<std::optional<RawAction>> read_action(const Json& value, const std::string& where,
                                                   std::string_view plugin) {
  if (!value.is_object()) return base::fail(fmt::format("hook action in {} must be an object", where));
  if (auto type = value.find("type"); type != value.end() && !type->is_null()) {
    if (!type->is_string()) return base::fail(fmt::format("hook action `type` in {} must be a string", where));
    if (type->get<std::string>() != "command") {
      base::log::debug("Ignoring unsupported hook action type",
                       {{"plugin", plugin}, {"action_type", type->get<std::string>()}});
      return std::optional<RawAction>{};
    }
  }
  auto command = value.find("command");
  if (command == value.end() || command->is_null()) {
    base::log::debug("Ignoring command hook action with no command", {{"plugin", plugin}});
    return std::optional<RawAction>{};
  }
  if (!command->is_string()) return base::fail(fmt::format("hook action `command` in {} must be a string", where));
  auto timeout = read_timeout(value);
  if (!timeout) return std::unexpected(at(fmt::format("reading hook action in {}", where), timeout.error()));
  RawAction raw{command->get<std::string>(), *timeout, std::nullopt};
  if (auto on_failure = value.find("on_failure"); on_failure != value.end()) raw.on_failure = *on_failure;
  return std::optional<RawAction>(std::move(raw));
}

base::Result<std::vector<LoadedRule>> read_rules(HookEvent event, const Json& list, const std::string& where,
                                                 std::string_view plugin, const std::filesystem::path& root) {
  const std::string rules_context = fmt::format("reading `{}` rules in {}", to_string(event), where);
  if (!list.is_array()) return std::unexpected(at(rules_context, base::invalid_type(list, "a sequence")));
  std::vector<LoadedRule> rules;
  for (const Json& rule : list) {
    if (!rule.is_object()) return std::unexpected(at(rules_context, base::invalid_type(rule, "struct RawHookRule")));
    std::optional<std::string> pattern;
    if (auto m = rule.find("matcher"); m != rule.end() && !m->is_null()) {
      if (!m->is_string()) return std::unexpected(at(rules_context, base::invalid_type(*m, "a string")));
      pattern = m->get<std::string>();
    }
    const Json* actions = nullptr;
    if (auto h = rule.find("hooks"); h != rule.end()) {
      if (!h->is_array()) return std::unexpected(at(rules_context, base::invalid_type(*h, "a sequence")));
      actions = &*h;
    }
    std::vector<RawAction> raw;
    if (actions) {
      for (const Json& action : *actions) {
        auto read = NUVEX_TRY(read_action(action, where, plugin));
        if (read) raw.push_back(std::move(*read));
      }
    }
    std::shared_ptr<const base::Regex> matcher;
    if (pattern && !pattern->empty()) {
      auto compiled = compile_matcher(*pattern);
      if (!compiled) {
        base::log::warn("Invalid hook matcher regex; skipping rule",
                        {{"plugin", plugin}, {"pattern", *pattern}, {"error", compiled.error().full_message()}});
        continue;
      }
      matcher = std::make_shared<const base::Regex>(std::move(*compiled));
    }
    LoadedRule loaded{std::string(plugin), root, {}, std::move(matcher)};
    for (auto& action : raw) {
      OnFailure on_failure = OnFailure::Allow;
      if (event == HookEvent::PreToolUse && action.on_failure) {
        if (*action.on_failure == "allow") {
          on_failure = OnFailure::Allow;
        } else if (*action.on_failure == "block") {
          on_failure = OnFailure::Block;
        } else {
          const Error cause = action.on_failure->is_string()
                                  ? base::unknown_variant(action.on_failure->get<std::string>(), {"allow", "block"})
                                  : base::invalid_type(*action.on_failure, "enum OnFailure");
          return std::unexpected(at(fmt::format("reading on_failure in {}", where), cause));
        }
      }
      loaded.actions.push_back(LoadedAction{std::move(action.command), action.timeout, on_failure});
    }
    if (!loaded.actions.empty()) rules.push_back(std::move(loaded));
  }
  return rules;
}

}  // namespace

std::optional<HookEvent> hook_event_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kHookEventCount; ++i) {
    const auto event = static_cast<HookEvent>(i);
    if (to_string(event) == name) return event;
  }
  return std::nullopt;
}

base::Result<base::Regex> compile_matcher(std::string_view pattern) { return base::Regex::compile(pattern); }

base::Result<RulesByEvent> parse_hooks_file(std::string_view text, const std::filesystem::path& path,
                                            std::string_view plugin_name, const std::filesystem::path& plugin_root) {
  const std::string where = path_text(path);
  const std::string parsing = fmt::format("parsing {}", where);
  auto doc = base::parse_json(text);
  if (!doc) return std::unexpected(at(parsing, doc.error()));
  if (!doc->is_object()) return std::unexpected(at(parsing, base::invalid_type(*doc, "struct HooksFile")));
  RulesByEvent out{};
  auto hooks = doc->find("hooks");
  if (hooks == doc->end() || hooks->is_null()) return out;
  if (!hooks->is_object()) return std::unexpected(at(parsing, base::invalid_type(*hooks, "a map")));
  for (const auto& [key, list] : hooks->items()) {
    const auto event = hook_event_from_name(key);
    if (!event) {
      base::log::debug("Ignoring unknown hook event", {{"plugin", plugin_name}, {"event", key}});
      continue;
    }
    out[static_cast<std::size_t>(*event)] = NUVEX_TRY(read_rules(*event, list, where, plugin_name, plugin_root));
  }
  return out;
}

base::Result<RulesByEvent> load_plugin_hooks(std::string_view plugin_name, const std::filesystem::path& plugin_root) {
  const auto path = plugin_root / "hooks" / "hooks.json";
  // A plugin's folder holds a repository's content: a hooks file reached
  // through a link is not there, as the copy into the plugins folder drops it.
  if (plugins::plugin_entry(plugin_root, path) != plugins::PluginEntry::File) return RulesByEvent{};
  auto text = plugins::read_plugin_file(plugin_root, path);
  if (!text) return std::unexpected(at(fmt::format("reading {}", path_text(path)), text.error()));
  return parse_hooks_file(*text, path, plugin_name, plugin_root);
}

}  // namespace nuvex::hooks
