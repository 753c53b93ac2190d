#include "providers/gemini_cli.hpp"

#include "providers/utils.hpp"

namespace nuvex::providers {

namespace {

constexpr const char* kName = "gemini-cli";
constexpr const char* kDisplayName = "Gemini CLI";

}  // namespace

provider_types::ProviderMetadata GeminiCliProvider::metadata() {
  return provider_types::ProviderMetadata(
             kName, kDisplayName,
             "[Deprecated: use the Google or Vertex AI provider instead] Execute Gemini models via gemini CLI tool. "
             "Requires gemini CLI installed.",
             "gemini-2.5-pro", {"gemini-2.5-pro", "gemini-2.5-flash", "gemini-2.5-flash-lite"},
             "https://ai.google.dev/gemini-api/docs",
             {provider_types::ConfigKey("GEMINI_CLI_COMMAND", true, false, "gemini", true)})
      .with_deprecated("gemini_oauth");
}

}  // namespace nuvex::providers
