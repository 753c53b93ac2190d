#include "providers/codex.hpp"

#include "providers/utils.hpp"

namespace nuvex::providers {

namespace {

constexpr const char* kName = "codex";
constexpr const char* kDisplayName = "OpenAI Codex CLI";

}  // namespace

provider_types::ProviderMetadata CodexProvider::metadata() {
  return provider_types::ProviderMetadata(
             kName, kDisplayName,
             "[Deprecated: use chatgpt_codex or codex-acp instead] Execute OpenAI models via Codex CLI tool. Requires "
             "codex CLI installed.",
             "gpt-5.2-codex", {"gpt-5.2-codex", "gpt-5.2", "gpt-5.1-codex-max", "gpt-5.1-codex-mini"},
             "https://developers.openai.com/codex/cli",
             {
                 provider_types::ConfigKey("CODEX_COMMAND", true, false, "codex", true),
                 provider_types::ConfigKey("CODEX_SKIP_GIT_CHECK", false, false, "false", true),
             })
      .with_deprecated("codex-acp");
}

}  // namespace nuvex::providers
