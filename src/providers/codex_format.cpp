#include "providers/codex_format.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "providers/utils.hpp"

namespace nuvex::providers::codex {

namespace {

using conversation::Message;
using conversation::NuvexMode;
using provider_types::ProviderError;
using provider_types::ThinkingEffort;

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  quoted.reserve(items.size());
  for (const auto& item : items) quoted.push_back(toml_quote(item));
  return "[" + joined(quoted, ", ") + "]";
}

// Who asked first for each variable, so that a second, different value is
// refused rather than silently replacing the first server's.
class ChildEnvironment {
 public:
  base::Result<void> add(const std::string& name, const std::string& value, const std::string& server) {
    auto [it, inserted] = owners_.try_emplace(name, Owner{value, server});
    if (inserted) {
      env_.emplace_back(name, value);
      return {};
    }
    if (it->second.value == value) return {};
    return base::fail(fmt::format("Codex provider cannot pass two values of {} to MCP servers '{}' and '{}'", name,
                                  it->second.server, server));
  }
  std::vector<std::pair<std::string, std::string>> take() && { return std::move(env_); }

 private:
  struct Owner {
    std::string value;
    std::string server;
  };
  std::map<std::string, Owner> owners_;
  std::vector<std::pair<std::string, std::string>> env_;
};

std::string tool_result_text(const conversation::ToolResult& result) {
  std::vector<std::string> texts;
  for (const auto& item : result->content)
    if (const auto* text = std::get_if<mcp::TextContent>(&item)) texts.push_back(text->text);
  return joined(texts, "\n");
}

std::optional<std::int64_t> usage_count(const base::Json& usage, const char* key) {
  auto it = usage.find(key);
  if (it == usage.end()) return std::nullopt;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned()) {
      const auto value = it->get<std::uint64_t>();
      if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(value);
    }
    return it->get<std::int64_t>();
  }
  return std::nullopt;
}

std::optional<std::int32_t> to_count(std::optional<std::int64_t> value) {
  if (!value) return std::nullopt;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(*value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

std::optional<std::string> string_member(const base::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string toml_quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (c < 32 || c == 127) {
      out += fmt::format("\\u{:04X}", c);
      continue;
    }
    // The C1 controls U+0080..U+009F arrive as 0xC2 0x80..0x9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        out += fmt::format("\\u{:04X}", next);
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

base::Result<McpOverrides> codex_mcp_config_overrides(const std::vector<config::ExtensionConfig>& resolved) {
  McpOverrides result;
  ChildEnvironment environment;
  for (std::size_t i = 0; i < resolved.size(); ++i) {
    const auto& extension = resolved[i];
    const std::string key = extension.key();
    const std::string prefix = "mcp_servers." + key + ".";
    if (const auto* stdio = extension.as<config::ExtensionConfig::Stdio>()) {
      result.overrides.push_back(prefix + "command=" + toml_quote(stdio->cmd));
      if (!stdio->args.empty()) result.overrides.push_back(prefix + "args=" + quoted_list(stdio->args));
      const auto& env = stdio->envs.get_env();
      if (!env.empty()) {
        std::vector<std::string> names;
        for (const auto& [name, value] : env) {
          NUVEX_TRY(environment.add(name, value, key));
          names.push_back(name);
        }
        result.overrides.push_back(prefix + "env_vars=" + quoted_list(names));
      }
    } else if (const auto* http = extension.as<config::ExtensionConfig::StreamableHttp>()) {
      if (http->socket)
        return base::fail(fmt::format(
            "Codex provider does not support socket-backed Streamable HTTP extension '{}'; use a provider that "
            "preserves socket-backed MCP transport, or remove the socket setting only if remote HTTP is intended",
            key));
      result.overrides.push_back(prefix + "url=" + toml_quote(http->uri));
      if (!http->headers.empty()) {
        std::vector<std::string> entries;
        std::size_t j = 0;
        for (const auto& [header, value] : http->headers) {
          const std::string variable = fmt::format("NUVEX_MCP_{}_{}", i, j++);
          NUVEX_TRY(environment.add(variable, value, key));
          entries.push_back(toml_quote(header) + " = " + toml_quote(variable));
        }
        result.overrides.push_back(prefix + "env_http_headers={" + joined(entries, ", ") + "}");
      }
    }
  }
  result.env = std::move(environment).take();
  return result;
}

std::string map_thinking_effort(std::optional<ThinkingEffort> effort, std::optional<std::string_view> configured) {
  if (effort) {
    switch (*effort) {
      case ThinkingEffort::Off: return "none";
      case ThinkingEffort::Low: return "low";
      case ThinkingEffort::Medium: return "medium";
      case ThinkingEffort::High: return "high";
      case ThinkingEffort::Max: return "xhigh";
    }
  }
  if (configured) {
    const std::string lower = base::ascii_lower(*configured);
    for (const char* word : {"none", "low", "medium", "high", "xhigh"})
      if (lower == word) return lower;
  }
  return "high";
}

namespace {

provider_types::ProviderResult<cli::CliTempFile> write_image(const mcp::ImageContent& image,
                                                            const std::filesystem::path& images_dir) {
  auto bytes = base::base64_decode(image.data);
  if (!bytes) return std::unexpected(ProviderError::request_failed("Failed to decode image: Invalid input"));
  const char* suffix = nullptr;
  if (image.mime_type == "image/jpeg") suffix = ".jpg";
  if (image.mime_type == "image/png") suffix = ".png";
  if (!suffix)
    return std::unexpected(ProviderError::request_failed("Unsupported image MIME type for Codex: " + image.mime_type));
  auto file = cli::create_cli_temp_file(images_dir, ".tmp", suffix, *bytes);
  if (!file) {
    const std::string& cause = file.error().message();
    return std::unexpected(ProviderError::request_failed(
        (cause.starts_with("Failed to write") ? "Failed to write image: " : "Failed to create temp file: ") + cause));
  }
  return std::move(*file);
}

}  // namespace

provider_types::ProviderResult<PreparedInput> prepare_input(std::string_view system,
                                                            const std::vector<Message>& messages,
                                                            const std::filesystem::path& images_dir) {
  PreparedInput input;
  const std::string filtered = filter_extensions_from_system_prompt(system);
  if (!filtered.empty()) input.prompt = filtered + "\n\n";
  for (const auto& message : messages) {
    if (!message.metadata.agent_visible) continue;
    input.prompt += message.role == conversation::Role::User ? "Human: " : "Assistant: ";
    for (const auto& block : message.content) {
      if (const auto* text = block.as<mcp::TextContent>()) {
        input.prompt += text->text;
        input.prompt += '\n';
      } else if (const auto* image = block.as<mcp::ImageContent>()) {
        input.images.push_back(NUVEX_TRY(write_image(*image, images_dir)));
      } else if (const auto* request = block.as<conversation::ToolRequest>()) {
        if (request->tool_call)
          input.prompt += fmt::format("[tool_use: {} id={}]\n", request->tool_call->name, request->id);
      } else if (const auto* response = block.as<conversation::ToolResponse>()) {
        if (response->tool_result)
          input.prompt +=
              fmt::format("[tool_result id={}] {}\n", response->id, tool_result_text(response->tool_result));
      }
    }
    input.prompt += '\n';
  }
  input.prompt += "Assistant: ";
  return input;
}

std::vector<std::string> mode_flags(NuvexMode mode) {
  switch (mode) {
    case NuvexMode::Auto: return {"--yolo"};
    case NuvexMode::SmartApprove:
    case NuvexMode::Approve:
    case NuvexMode::Chat: return {"--sandbox", "read-only"};
  }
  return {"--sandbox", "read-only"};
}

std::vector<std::string> build_args(const CommandLine& line, const std::vector<std::string>& mcp_overrides) {
  std::vector<std::string> args{"exec"};
  if (std::ranges::find(kKnownModels, line.model_name) != std::end(kKnownModels)) {
    args.emplace_back("-m");
    args.push_back(line.model_name);
  }
  args.emplace_back("-c");
  args.push_back("model_reasoning_effort=\"" + line.effort + "\"");
  for (const auto& override_text : mcp_overrides) {
    args.emplace_back("-c");
    args.push_back(override_text);
  }
  args.emplace_back("--json");
  for (auto& flag : mode_flags(line.mode)) args.push_back(std::move(flag));
  if (line.skip_git_check) args.emplace_back("--skip-git-repo-check");
  for (const auto& image : line.images) {
    args.emplace_back("-i");
    args.push_back(image.string());
  }
  args.emplace_back("-");
  return args;
}

std::vector<std::string> extract_legacy_text(const base::Json& event) {
  std::vector<std::string> texts;
  if (!event.is_object()) return texts;
  if (auto content = event.find("content"); content != event.end() && content->is_array()) {
    for (const auto& element : *content)
      if (element.is_object())
        if (auto text = string_member(element, "text")) texts.push_back(std::move(*text));
  }
  if (auto text = string_member(event, "text")) texts.push_back(std::move(*text));
  if (auto result = string_member(event, "result")) texts.push_back(std::move(*result));
  return texts;
}

conversation::Usage CodexEvents::usage() const {
  conversation::Usage usage;
  usage.input_tokens = to_count(input_tokens);
  usage.output_tokens = to_count(output_tokens);
  if (input_tokens && output_tokens) {
    const std::int64_t a = *input_tokens;
    const std::int64_t b = *output_tokens;
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
      sum = a > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    usage.total_tokens = to_count(sum);
  }
  usage.cache_read_input_tokens = to_count(cached_input_tokens);
  return usage;
}

CodexEvents read_events(const std::vector<std::string>& lines) {
  CodexEvents events;
  auto take_usage = [&](const base::Json& event) {
    auto usage = event.find("usage");
    if (usage == event.end() || !usage->is_object()) return;
    if (!events.input_tokens) events.input_tokens = usage_count(*usage, "input_tokens");
    if (!events.output_tokens) events.output_tokens = usage_count(*usage, "output_tokens");
    if (!events.cached_input_tokens) events.cached_input_tokens = usage_count(*usage, "cached_input_tokens");
  };
  auto take_legacy = [&](const base::Json& event) {
    for (auto& text : extract_legacy_text(event)) events.texts.push_back(std::move(text));
  };
  for (const auto& line : lines) {
    auto parsed = base::parse_json(line);
    if (!parsed || !parsed->is_object()) continue;
    const base::Json& event = *parsed;
    const auto type = string_member(event, "type");
    if (!type) continue;
    if (*type == "item.completed") {
      auto item = event.find("item");
      if (item == event.end() || !item->is_object()) continue;
      if (string_member(*item, "type") != "agent_message") continue;
      auto text = string_member(*item, "text");
      if (text && !base::trim_white_space(*text).empty()) events.texts.push_back(std::move(*text));
    } else if (*type == "turn.completed" || *type == "done" || *type == "result") {
      take_usage(event);
      take_legacy(event);
    } else if (*type == "message" || *type == "assistant") {
      take_legacy(event);
    } else if (*type == "error" || *type == "turn.failed") {
      events.error = string_member(event, "message");
      if (!events.error) {
        auto error = event.find("error");
        if (error != event.end() && error->is_object()) events.error = string_member(*error, "message");
      }
    }
  }
  return events;
}

provider_types::ProviderResult<std::string> reply_text(const std::vector<std::string>& lines,
                                                       const CodexEvents& events) {
  if (events.error && events.texts.empty()) {
    const std::string& text = *events.error;
    if (text.find("context window") != std::string::npos || text.find("context_length_exceeded") != std::string::npos)
      return std::unexpected(ProviderError::context_length_exceeded(text));
    if (base::ascii_lower(text).find("rate limit") != std::string::npos)
      return std::unexpected(ProviderError::rate_limit_exceeded(text));
    return std::unexpected(ProviderError::request_failed("Codex CLI error: " + text));
  }
  std::string reply;
  if (events.texts.empty() && !events.error) {
    std::string all = joined(lines, "\n");
    if (!base::trim_white_space(all).empty()) reply = std::move(all);
  } else {
    reply = joined(events.texts, "\n\n");
  }
  if (reply.empty()) return std::unexpected(ProviderError::request_failed("Empty response from Codex CLI"));
  return reply;
}

std::string optional_code(std::optional<int> code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

}  // namespace nuvex::providers::codex
