#include "cli/session/builder_helpers.hpp"

#include <map>

#include "base/utf8.hpp"
#include "cli/session/cli_session.hpp"
#include "cli/session/extension_flags.hpp"
#include "term/style.hpp"

namespace nuvex::cli {

namespace {

bool is_builtin_or_platform(const config::ExtensionConfig& config) {
  return config.as<config::ExtensionConfig::Builtin>() || config.as<config::ExtensionConfig::Platform>();
}

}  // namespace

std::string truncate_with_ellipsis(std::string_view text) {
  constexpr std::size_t kKeep = 5;
  std::size_t chars = 0;
  std::size_t cut = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Count lead bytes only: continuation bytes belong to the character before.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == kKeep) {
      cut = i;
      break;
    }
    ++chars;
  }
  if (cut == text.size()) return std::string(text);
  return std::string(text.substr(0, cut)) + "\u2026";
}

std::vector<CliExtensionEntry> parse_cli_flag_extensions(const std::vector<std::string>& extensions,
                                                         const std::vector<StreamableHttpOptions>& streamable_http,
                                                         const std::vector<std::string>& builtins) {
  std::vector<CliExtensionEntry> entries;
  for (std::size_t i = 0; i < extensions.size(); ++i) {
    const std::string& value = extensions[i];
    auto parsed = CliSession::parse_stdio_extension(value);
    if (!parsed) {
      term::write(term::Stream::Err, term::paint_for(term::Stream::Err, term::Style{}.color(term::Color::Yellow),
                                                     "Warning: Invalid --extension value '" + value + "' (" +
                                                         parsed.error().message() + "); ignoring") +
                                         "\n");
      continue;
    }
    entries.push_back({"stdio #" + std::to_string(i + 1) + "(" + truncate_with_ellipsis(value) + ")",
                       std::move(*parsed), !split_extension_name_prefix(value).name.has_value()});
  }
  for (std::size_t i = 0; i < streamable_http.size(); ++i) {
    const auto& option = streamable_http[i];
    entries.push_back({"http #" + std::to_string(i + 1) + "(" + truncate_with_ellipsis(option.url) + ")",
                       CliSession::parse_streamable_http_extension(option.url, option.timeout), false});
  }
  for (const auto& value : builtins) {
    for (auto& config : CliSession::parse_builtin_extensions(value)) {
      std::string label = config.name();
      entries.push_back({std::move(label), std::move(config), false});
    }
  }
  return entries;
}

std::vector<CliExtensionEntry> deduplicate_cli_builtins(const std::vector<LabelledExtension>& configured,
                                                        std::vector<CliExtensionEntry> entries) {
  std::set<std::string> seen;
  for (const auto& [label, config] : configured)
    if (is_builtin_or_platform(config)) seen.insert(config.key());
  std::vector<CliExtensionEntry> kept;
  for (auto& entry : entries) {
    if (is_builtin_or_platform(entry.config) && !seen.insert(entry.config.key()).second) continue;
    kept.push_back(std::move(entry));
  }
  return kept;
}

agents::extension::ExtensionResult<void> disambiguate_stdio_extension_names(std::vector<LabelledExtension>& extensions,
                                                                            const std::set<std::size_t>& auto_named) {
  std::map<std::string, std::size_t> all_counts;
  std::map<std::string, std::size_t> fixed_counts;
  for (std::size_t i = 0; i < extensions.size(); ++i) {
    const auto key = extensions[i].second.key();
    ++all_counts[key];
    if (!auto_named.contains(i)) ++fixed_counts[key];
  }
  for (std::size_t i = 0; i < extensions.size(); ++i) {
    if (auto_named.contains(i)) continue;
    const auto& config = extensions[i].second;
    if (fixed_counts[config.key()] >= 2)
      return std::unexpected(
          agents::extension::ExtensionError::config("extension name '" + config.name() + "' is already in use"));
  }

  std::set<std::string> used;
  for (const auto& [key, count] : all_counts) used.insert(key);
  for (std::size_t i = 0; i < extensions.size(); ++i) {
    if (!auto_named.contains(i)) continue;
    auto* stdio = std::get_if<config::ExtensionConfig::Stdio>(&extensions[i].second.kind);
    if (!stdio || all_counts[extensions[i].second.key()] < 2) continue;
    const std::string base = derive_extension_name_from_command(stdio->cmd, stdio->args);
    std::string candidate = base;
    for (std::size_t n = 2; used.contains(config::extensions::name_to_key(candidate)); ++n)
      candidate = base + "_" + std::to_string(n);
    used.insert(config::extensions::name_to_key(candidate));
    stdio->name = std::move(candidate);
  }
  return {};
}

bool is_provider_unavailable_error(const base::Error& error) {
  const std::string& message = error.message();
  return message.find("is not set") != std::string::npos || message.find("not configured") != std::string::npos ||
         message.find("Configuration value not found") != std::string::npos;
}

base::Result<void> validate_provider_override_context(const SessionBuilderConfig& config,
                                                      const std::optional<std::string>& stored_provider,
                                                      const std::optional<std::string>& stored_model,
                                                      std::string_view provider, std::string_view model,
                                                      bool manages_own_context) {
  const bool provider_changed = stored_provider ? *stored_provider != provider : config.provider.has_value();
  const bool model_changed = stored_model ? *stored_model != model : config.model.has_value();
  if (manages_own_context && config.resume && (provider_changed || model_changed))
    return base::fail("Cannot resume with provider or model changes because provider '" + std::string(provider) +
                      "' manages its own conversation context. Start a new session to use this provider or model.");
  return {};
}

}  // namespace nuvex::cli
