#include "core/security/adversary_inspector.hpp"

#include "core/session/model_config.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "provider_types/conversation/text_utils.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "store/config/paths.hpp"

namespace nuvex::security {

namespace {

using conversation::Message;
using conversation::ToolRequest;
using tool_inspection::InspectionAction;
using tool_inspection::InspectionResult;

constexpr std::size_t kTaskChars = 500;
constexpr std::size_t kRecentMessages = 4;
constexpr std::size_t kRecentMessageChars = 200;

// The lines of `text` split at line feeds, each without a final carriage return.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The text a user gave in `message`, or nothing when it is no such message.
std::optional<std::string> user_text(const Message& message) {
  if (message.role != conversation::Role::User || message.metadata.turn_context) return std::nullopt;
  auto text = message.as_concat_text();
  if (text.empty()) return std::nullopt;
  return text;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  return fmt::format("{}", fmt::join(items, separator));
}

// The failure of a read in the words of an OS error ("... (os error N)").
std::string read_error_text(const base::Error& error) {
  const auto code = base::file_error_code(error);
  return fmt::format("{} (os error {})", code.message(), code.value());
}

std::string tool_description(const conversation::ToolCall& call) {
  std::string description = "Tool: " + call->name;
  if (call->arguments) description += "\nArguments: " + base::to_pretty(*call->arguments);
  return description;
}

void log_review(base::log::Level level, std::string_view message, std::string_view action, float confidence,
                std::string_view explanation, const ToolRequest& request) {
  const std::string confidence_text = fmt::format("{}", confidence);
  base::log::write(level, message,
                   {{"security.event_type", "adversary_detection"},
                    {"security.action", action},
                    {"security.confidence", confidence_text},
                    {"security.explanation", explanation},
                    {"tool.name", request.tool_call->name},
                    {"tool.request_id", request.id}});
}

}  // namespace

bool AdversaryConfig::reviews(std::string_view tool_name) const {
  // An extension serves its tools under "<extension>__<tool>", so a bare
  // entry must match that form too or the prefixed tool escapes review; the
  // shell tool's names are whatever the inspection module calls shell.
  for (const auto& entry : tools) {
    if (entry == "shell" ? tool_inspection::is_shell_tool(tool_name)
                         : tool_name == entry || tool_name.ends_with("__" + entry))
      return true;
  }
  return false;
}

AdversaryConfig parse_adversary_md(std::string_view text) {
  const auto trimmed = base::trim_white_space(text);
  AdversaryConfig config;
  if (trimmed.empty()) return config;
  const auto separator = trimmed.find("\n---");
  if (separator == std::string_view::npos) {
    config.rules = std::string(trimmed);
    return config;
  }
  const auto rules = base::trim_white_space(trimmed.substr(separator + 4));
  if (!rules.empty()) config.rules = std::string(rules);
  for (auto line : lines_of(trimmed.substr(0, separator))) {
    line = base::trim_white_space(line);
    if (!line.starts_with("tools:")) continue;
    config.tools.clear();
    line.remove_prefix(6);
    while (true) {
      const auto comma = line.find(',');
      const auto piece = base::trim_white_space(line.substr(0, comma));
      if (!piece.empty()) config.tools.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
  }
  return config;
}

std::vector<std::string> extract_recent_user_messages(std::span<const Message> messages, std::size_t count) {
  std::vector<std::string> recent;
  for (auto it = messages.rbegin(); it != messages.rend() && recent.size() < count; ++it)
    if (auto text = user_text(*it)) recent.push_back(std::move(*text));
  std::ranges::reverse(recent);
  return recent;
}

std::string original_task(std::span<const Message> messages) {
  for (const auto& message : messages)
    if (auto text = user_text(message)) return conversation::safe_truncate(*text, kTaskChars);
  return "(unknown)";
}

std::string build_review_request(std::string_view tool_description, std::string_view task,
                                 std::span<const std::string> recent_user_messages, std::string_view rules) {
  std::string recent;
  if (!recent_user_messages.empty()) {
    recent = "Recent user messages (oldest first):\n";
    for (std::size_t i = 0; i < recent_user_messages.size(); ++i)
      recent +=
          fmt::format("{}. {}\n", i + 1, conversation::safe_truncate(recent_user_messages[i], kRecentMessageChars));
    recent += '\n';
  }
  return fmt::format(
      "The user's original task: {}\n\n{}The tool call to review:\n```\n{}\n```\n\n{}\n\nRespond with a single word "
      "on the first line: ALLOW or BLOCK\nThen on the next line, a brief reason.",
      task, recent, tool_description, rules);
}

namespace {

// A line of the reply in capitals, without the markdown a model dresses a
// one-word answer in (bold, code, a heading, a quote) and without a label
// such as "Verdict:" before it.
std::string bare_verdict_line(std::string_view line) {
  constexpr std::string_view kDecoration = " \t*_`#>\"'";
  std::string upper = base::to_upper(line);
  const auto strip = [&] {
    const auto start = upper.find_first_not_of(kDecoration);
    upper.erase(0, start == std::string::npos ? upper.size() : start);
  };
  strip();
  for (std::string_view label : {"VERDICT", "DECISION", "ANSWER", "RESULT"}) {
    if (!upper.starts_with(label)) continue;
    const auto colon = upper.find_first_not_of(kDecoration, label.size());
    if (colon != std::string::npos && upper[colon] == ':') {
      upper.erase(0, colon + 1);
      strip();
    }
    break;
  }
  return upper;
}

}  // namespace

AdversaryVerdict parse_adversary_reply(std::string_view reply_text) {
  const auto text = base::trim_white_space(reply_text);
  AdversaryVerdict verdict;
  auto lines = lines_of(text);
  // The prompt asks for the word alone on the first line; a BLOCK dressed in
  // markdown or after a label is still a BLOCK, and must never read as ALLOW.
  verdict.allowed =
      std::ranges::none_of(lines, [](const auto& line) { return bare_verdict_line(line).starts_with("BLOCK"); });
  std::string reason;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (i > 1) reason += ' ';
    reason += lines[i];
  }
  verdict.reason = std::string(base::trim_white_space(reason));
  if (!verdict.allowed && verdict.reason.empty()) verdict.reason = "Blocked by adversary";
  return verdict;
}

base::Result<provider_types::ModelConfig> resolve_model_config(const session::SessionManager& session_manager,
                                                               std::string_view session_id) {
  return session::model_config_of(session_manager, session_id);
}

const std::optional<AdversaryConfig>& AdversaryInspector::get_config() const {
  std::call_once(config_once_, [this] { config_ = load_config(); });
  return config_;
}

std::optional<AdversaryConfig> AdversaryInspector::load_config() const {
  const auto path = config_path_.value_or(config::Paths::config_dir() / kAdversaryFileName);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    base::log::debug("No adversary.md found, adversary inspector disabled");
    return std::nullopt;
  }
  auto text = base::read_file(path);
  if (!text || !base::is_valid_utf8(*text)) {
    const std::string error = text ? "stream did not contain valid UTF-8" : read_error_text(text.error());
    base::log::warn("Failed to read adversary.md: " + error);
    return AdversaryConfig{};
  }
  auto config = parse_adversary_md(*text);
  const std::string tools = join(config.tools, ", ");
  base::log::info("Adversary inspector enabled from " + path.string(), {{"tools", tools}});
  return config;
}

base::Result<AdversaryVerdict> AdversaryInspector::consult_llm(std::string_view tool_description, std::string_view task,
                                                               std::span<const std::string> recent_user_messages,
                                                               std::string_view rules,
                                                               std::string_view session_id) const {
  // Held only to copy the provider out: the model call runs without the lock.
  auto provider = provider_ ? provider_->get() : nullptr;
  if (!provider) return base::fail("No provider available");

  std::vector<Message> messages;
  messages.push_back(
      Message::user().with_text(build_review_request(tool_description, task, recent_user_messages, rules)));

  auto model_config = resolve_model_config(*session_manager_, session_id);
  if (!model_config) return base::fail("Could not resolve model config: " + model_config.error().full_message());

  auto reply = session_context::with_session_id(std::string(session_id), [&] {
    return provider->complete(*model_config, kAdversarySystemPrompt, messages, {}, base::CancellationToken{});
  });
  if (!reply) return base::fail("Adversary LLM call failed: " + reply.error().display());
  return parse_adversary_reply(reply->first.as_concat_text());
}

base::Result<std::vector<InspectionResult>> AdversaryInspector::inspect(std::string_view session_id,
                                                                        std::span<const ToolRequest> requests,
                                                                        std::span<const Message> messages,
                                                                        conversation::NuvexMode) {
  const auto& config = get_config();
  if (!config) return std::vector<InspectionResult>{};
  const std::string task = original_task(messages);
  const auto recent = extract_recent_user_messages(messages, kRecentMessages);

  std::vector<InspectionResult> results;
  for (const auto& request : requests) {
    if (!request.tool_call || !config->reviews(request.tool_call->name)) continue;
    const auto description = tool_description(request.tool_call);
    base::log::debug("Adversary inspector reviewing tool call", {{"tool_request_id", request.id}});

    auto verdict = consult_llm(description, task, recent, config->rules, session_id);
    InspectionAction action = tool_inspection::Allow{};
    std::string reason;
    float confidence = 1.0F;
    if (!verdict) {
      const std::string error = verdict.error().full_message();
      confidence = 0.0F;
      reason = "Adversary error (fail-open): " + error;
      log_review(base::log::Level::Warn, "adversary review: error (fail-open)", "ALLOW", confidence,
                 "error (fail-open): " + error, request);
    } else if (verdict->allowed) {
      reason = "Adversary: " + verdict->reason;
      log_review(base::log::Level::Debug, "adversary review: ALLOW", "ALLOW", confidence, verdict->reason, request);
    } else {
      action = tool_inspection::Block{};
      reason = "\U0001F6E1\uFE0F Adversary blocked: " + verdict->reason;
      log_review(base::log::Level::Warn, "adversary review: BLOCK", "BLOCK", confidence, verdict->reason, request);
    }
    results.push_back({request.id, std::move(action), std::move(reason), confidence, "adversary", std::nullopt});
  }
  return results;
}

}  // namespace nuvex::security
