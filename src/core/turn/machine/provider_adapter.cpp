#include "core/turn/machine/provider_adapter.hpp"

#include <algorithm>
#include <utility>

#include "base/json.hpp"
#include "core/agents/extension_manager/lease.hpp"
#include "core/agents/extension_manager/tool_name_repair.hpp"
#include "core/turn/reply_parts/provider_tools.hpp"
#include "core/turn/reply_parts/stream_response.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "store/config/config.hpp"

namespace nuvex::turn::machine {

namespace {

using agents::extension_manager::ToolNameCandidate;
using provider_types::Message;
using provider_types::MessageStream;
using provider_types::MessageStreamItem;

std::vector<std::string> sorted_names(const std::vector<const std::vector<mcp::Tool>*>& lists) {
  std::vector<std::string> names;
  for (const auto* list : lists)
    for (const auto& tool : *list) names.push_back(tool.name);
  std::ranges::sort(names);
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// What each streamed message is checked against: the tools the provider and
// the tool shim were given.
struct Offered {
  std::vector<ToolNameCandidate> candidates;
  base::Json advertised = base::Json::array();
};

Offered offered_tools(const turn::reply_parts::ProviderToolSplit& split) {
  Offered offered;
  for (const auto* list : {&split.provider_tools, &split.toolshim_tools})
    for (const auto& tool : *list)
      offered.candidates.push_back({tool.name, agents::extension_manager::get_tool_owner(tool)});
  for (auto& name : sorted_names({&split.provider_tools, &split.toolshim_tools})) offered.advertised.push_back(name);
  return offered;
}

void rewrite(Message& message, const Offered& offered) {
  for (auto& block : message.content) {
    auto* request = block.as<conversation::ToolRequest>();
    if (!request || !request->tool_call) continue;
    auto& name = request->tool_call->name;
    if (auto repaired = agents::extension_manager::recover_mangled_tool_name(name, offered.candidates))
      name = std::move(*repaired);
  }
  if (message.role == conversation::Role::Assistant)
    message.metadata.set_operation_note("llm", "advertised_tools", offered.advertised);
}

}  // namespace

std::string available_tools_hint(const std::vector<mcp::Tool>& tools) {
  std::string joined;
  for (const auto& name : sorted_names({&tools})) {
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  return "Available tools: [" + joined + "].";
}

namespace {

bool carries_unclaimed_mark(const std::vector<Message>& messages) {
  for (const auto& message : messages) {
    for (const auto& block : message.content) {
      const auto* response = block.as<conversation::ToolResponse>();
      if (response && response->metadata && response->metadata->is_object() &&
          response->metadata->contains(std::string(kUnclaimedToolKey)))
        return true;
    }
  }
  return false;
}

}  // namespace

std::vector<Message> without_unclaimed_marks(const std::vector<Message>& messages, std::string_view hint) {
  std::vector<Message> out = messages;
  for (auto& message : out) {
    for (auto& block : message.content) {
      auto* response = block.as<conversation::ToolResponse>();
      if (!response || !response->metadata || !response->metadata->is_object()) continue;
      auto& metadata = *response->metadata;
      if (metadata.erase(std::string(kUnclaimedToolKey)) == 0) continue;
      if (response->tool_result)
        response->tool_result->content.push_back(
            mcp::TextContent{.text = std::string(hint), .meta = std::nullopt, .annotations = std::nullopt});
    }
  }
  return out;
}

NuvexInferenceProvider::NuvexInferenceProvider(std::shared_ptr<const provider_types::Provider> provider,
                                               std::optional<provider_types::ThinkingEffort> thinking_effort)
    : provider_(std::move(provider)), thinking_effort_(thinking_effort) {}

NuvexInferenceProvider::NuvexInferenceProvider(std::shared_ptr<const provider_types::Provider> provider)
    : NuvexInferenceProvider(std::move(provider), config::Config::global().get_nuvex_thinking_effort()) {}

std::string NuvexInferenceProvider::get_name() const { return provider_->get_name(); }

std::optional<std::string> NuvexInferenceProvider::provider_session_id() const {
  return provider_->provider_session_id();
}

provider_types::ProviderResult<void> NuvexInferenceProvider::resume(
    std::string_view provider_session_id, const provider_types::CancellationToken& token) const {
  return provider_->resume(provider_session_id, token);
}

provider_types::ProviderResult<MessageStream> NuvexInferenceProvider::stream(
    const provider_types::ModelConfig& model_config, std::string_view system, const std::vector<Message>& messages,
    const std::vector<mcp::Tool>& tools, const provider_types::CancellationToken& token) const {
  return stream_taking(model_config, system, messages, tools, token);
}

provider_types::ProviderResult<MessageStream> NuvexInferenceProvider::stream_taking(
    const provider_types::ModelConfig& model_config, std::string_view system, std::vector<Message> messages,
    const std::vector<mcp::Tool>& tools, const provider_types::CancellationToken& token) const {
  // The list is the request as the model is to see it (reduced, repaired and
  // merged), so it goes out as it is, without its unclaimed-tool marks.
  std::vector<Message> request_messages = carries_unclaimed_mark(messages)
                                              ? without_unclaimed_marks(messages, available_tools_hint(tools))
                                              : std::move(messages);
  auto split = turn::reply_parts::prepare_tools_for_provider(tools, std::string(system), model_config);
  auto offered = offered_tools(split);
  const std::string session_id = session_context::current_session_id().value_or("");
  auto inner = turn::reply_parts::stream_prepared_response_from_provider(
      provider_, provider_types::ModelConfig(model_config), split.system_prompt, std::move(request_messages),
      session_id, std::move(split.provider_tools), std::move(split.toolshim_tools), thinking_effort_, token);
  return MessageStream([inner = std::move(inner),
                        offered = std::move(offered)](const provider_types::CancellationToken& pull_token) mutable {
    auto item = inner.next(pull_token);
    if (item && item->has_value() && (*item)->first) rewrite(*(*item)->first, offered);
    return item;
  });
}

std::size_t NuvexInferenceProvider::get_context_limit(std::string_view model_name,
                                                      std::optional<std::size_t> explicit_limit,
                                                      const provider_types::CancellationToken& token) const {
  return provider_->get_context_limit(model_name, explicit_limit, token);
}

std::move_only_function<void(const provider_types::CancellationToken&)> NuvexInferenceProvider::context_limit_probe(
    std::string_view model_name, std::optional<std::size_t> explicit_limit) const {
  return provider_->context_limit_probe(model_name, explicit_limit);
}

provider_types::ProviderResult<std::vector<std::string>> NuvexInferenceProvider::fetch_supported_models(
    const provider_types::CancellationToken&) const {
  return std::vector<std::string>{};
}

provider_types::ModelInfo NuvexInferenceProvider::fetch_model_info(
    std::string_view model_name, const provider_types::CancellationToken& token) const {
  return provider_->fetch_model_info(model_name, token);
}

bool NuvexInferenceProvider::may_break_replies_mid_text(const provider_types::ModelConfig& model_config) const {
  return provider_->may_break_replies_mid_text(model_config);
}

provider_types::ThinkingEffortSupport NuvexInferenceProvider::thinking_effort_support() const {
  return {provider_types::ThinkingEffortSupport::NoEffortControl{}};
}

}  // namespace nuvex::turn::machine
