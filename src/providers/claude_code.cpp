#include "providers/claude_code.hpp"

namespace nuvex::providers {

provider_types::ProviderMetadata ClaudeCodeProvider::metadata() {
  return provider_types::ProviderMetadata(
             "claude-code", "Claude Code CLI",
             "[Deprecated: use claude-acp instead] Requires claude CLI installed, no MCPs. Use claude-acp for ACP "
             "support with extensions.",
             "default", {}, "https://docs.anthropic.com/en/docs/claude-code/setup",
             {provider_types::ConfigKey("CLAUDE_CODE_COMMAND", true, false, "claude", true)})
      .with_deprecated("claude-acp");
}

}  // namespace nuvex::providers
