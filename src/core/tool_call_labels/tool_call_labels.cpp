#include "core/tool_call_labels/tool_call_labels.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "provider_types/conversation/text_utils.hpp"
#include "providers/model_setup.hpp"

namespace nuvex::tool_call_labels {

namespace {

using conversation::Message;
using conversation::ToolChainSummary;
using conversation::ToolRequest;

constexpr auto kRetryPause = std::chrono::milliseconds(150);
constexpr int kAttempts = 2;
constexpr base::log::Field kTarget{"target", "nuvex::tool_call_labels"};

std::string reply_text(const Message& reply) {
  std::string text;
  for (const auto& block : reply.content) {
    if (const auto* t = block.as<mcp::TextContent>()) text += t->text;
  }
  return std::string(base::trim_white_space(text));
}

// The provider and model settings when both are there.
const provider_types::ModelConfig* usable_model(const std::shared_ptr<provider_types::Provider>& provider,
                                                const base::Result<provider_types::ModelConfig>& model_config) {
  return provider && model_config ? &*model_config : nullptr;
}

}  // namespace

std::string argument_text(const mcp::CallToolRequestParams& call, std::size_t limit) {
  if (!call.arguments) return {};
  std::string text = base::to_compact(*call.arguments);
  if (text.size() <= limit) return text;
  return conversation::safe_truncate(text, limit) + "\u2026";
}

std::vector<ToolChainStep> prepare_tool_chain_steps(const std::vector<ToolRequest>& requests) {
  std::vector<ToolChainStep> steps;
  for (const auto& request : requests) {
    if (!request.tool_call) continue;
    steps.push_back({request.tool_call->name, argument_text(*request.tool_call, CHAIN_STEP_ARGUMENTS_LIMIT)});
  }
  return steps;
}

std::optional<std::string> complete_label(const provider_types::Provider& provider,
                                          const provider_types::ModelConfig& model_config, std::string_view session_id,
                                          std::string_view instruction, const Message& message,
                                          const base::CancellationToken& token) {
  const std::vector<Message> messages{message};
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (auto reply = providers::complete_one_shot(provider, model_config, session_id, instruction, messages, {}, token)) {
      if (auto label = reply_text(reply->first); !label.empty()) return label;
    }
    if (attempt < kAttempts && !base::sleep_for(kRetryPause, token)) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> generate_tool_title(const std::shared_ptr<provider_types::Provider>& provider,
                                               const base::Result<provider_types::ModelConfig>& model_config,
                                               const session::SessionManager& sessions, std::string_view session_id,
                                               const ToolRequest& request, const base::CancellationToken& token) {
  const auto* config = usable_model(provider, model_config);
  if (!config || !request.tool_call) return std::nullopt;
  const auto& call = *request.tool_call;
  const Message message =
      Message::user().with_text("Tool: " + call.name + "\nArguments: " + argument_text(call, TITLE_ARGUMENTS_LIMIT));
  auto title = complete_label(*provider, *config, session_id, TOOL_TITLE_INSTRUCTION, message, token);
  if (!title) return std::nullopt;

  if (auto stored = sessions.update_tool_request_meta(session_id, request.id,
                                                      base::Json{{"nuvex.toolSummary.title", *title}}, token);
      !stored) {
    base::log::warn(
        fmt::format("tool call title: persist failed for {}: {}", request.id, stored.error().full_message()),
        {kTarget});
  }
  return title;
}

std::optional<ToolChainSummary> generate_tool_chain_summary(
    const std::shared_ptr<provider_types::Provider>& provider,
    const base::Result<provider_types::ModelConfig>& model_config, const session::SessionManager& sessions,
    std::string_view session_id, const std::vector<ToolRequest>& requests, const base::CancellationToken& token) {
  const auto steps = prepare_tool_chain_steps(requests);
  if (steps.size() < 2) return std::nullopt;
  const auto* config = usable_model(provider, model_config);
  if (!config) return std::nullopt;

  std::string text = "Tool call sequence:\n";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    text += fmt::format("Step {}: {} {}\n", i + 1, steps[i].tool_name, steps[i].arguments);
  }
  auto label =
      complete_label(*provider, *config, session_id, TOOL_CHAIN_INSTRUCTION, Message::user().with_text(text), token);
  if (!label) return std::nullopt;

  ToolChainSummary summary{std::move(*label), requests.size()};
  const auto& anchor = requests.front().id;
  if (auto stored = sessions.update_tool_request_meta(
          session_id, anchor, base::Json{{"nuvex.toolChain.summary", conversation::to_json(summary)}}, token);
      !stored) {
    base::log::warn(fmt::format("tool chain summary: persist failed for chain anchored at {}: {}", anchor,
                                stored.error().full_message()),
                    {kTarget});
  }
  return summary;
}

}  // namespace nuvex::tool_call_labels
