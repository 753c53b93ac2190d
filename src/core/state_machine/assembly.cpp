#include "core/state_machine/assembly.hpp"

#include "core/context_limit/context_limit.hpp"
#include "core/context_management/compaction.hpp"
#include "core/context_management/tool_pair_summary.hpp"
#include "core/turn/stop_hooks.hpp"
#include "store/config/config.hpp"

namespace nuvex::state_machine {

AssemblySettings read_assembly_settings(const agents::types::SessionConfig& config, std::size_t context_limit) {
  const auto& settings = config::Config::global();
  AssemblySettings out;
  out.max_turns = config.max_turns ? *config.max_turns
                                   : settings.get_param<std::uint32_t>("NUVEX_MAX_TURNS").value_or(out.max_turns);
  out.retry_timeout_seconds =
      settings.get_param<std::uint64_t>("NUVEX_RECIPE_RETRY_TIMEOUT_SECONDS").value_or(out.retry_timeout_seconds);
  out.on_failure_timeout_seconds = settings.get_param<std::uint64_t>("NUVEX_RECIPE_ON_FAILURE_TIMEOUT_SECONDS")
                                       .value_or(out.on_failure_timeout_seconds);
  out.stop_hook_block_cap = turn::stop_hook_block_cap();
  out.auto_compact_threshold = context_management::configured_auto_compact_threshold();
  if (auto cutoff = settings.get_param<std::uint64_t>(context_management::kToolCallCutoffKey)) {
    out.tool_call_cutoff = static_cast<std::size_t>(*cutoff);
  } else {
    out.tool_call_cutoff = context_management::compute_tool_call_cutoff(context_limit, out.auto_compact_threshold);
  }
  out.tool_pair_summarization = context_management::tool_pair_summarization_enabled();
  return out;
}

base::Result<std::size_t> assembly_context_limit(const provider_types::Provider& provider, std::string_view model_name,
                                                 const base::CancellationToken& token) {
  auto limit = context_limit::get_context_limit(provider, model_name, token);
  if (!limit) return std::unexpected(limit.error().into_error());
  return *limit;
}

}  // namespace nuvex::state_machine
