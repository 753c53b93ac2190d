#include "providers/tetrate.hpp"

#include "providers/utils.hpp"

namespace nuvex::providers {

namespace {

constexpr const char* kName = "tetrate";
constexpr const char* kDisplayName = "Tetrate Agent Router Service";

}  // namespace

provider_types::ProviderMetadata TetrateProvider::metadata() {
  return provider_types::ProviderMetadata(
      kName, kDisplayName, "Enterprise router for AI models", "claude-haiku-4-5",
      {"claude-opus-4-1", "claude-3-7-sonnet-latest", "claude-sonnet-4-20250514", "gemini-2.5-pro", "gemini-2.0-flash",
       "gemini-2.0-flash-lite", "gpt-5", "gpt-5-mini", "gpt-5-nano", "gpt-4.1"},
      "https://router.tetrate.ai",
      {
          provider_types::ConfigKey("TETRATE_API_KEY", true, true, std::nullopt, true),
          provider_types::ConfigKey("TETRATE_HOST", false, false, "https://api.router.tetrate.ai"),
      });
}

}  // namespace nuvex::providers
