#include "providers/nano_gpt.hpp"

#include "providers/utils.hpp"

namespace nuvex::providers {

namespace {

constexpr const char* kName = "nano-gpt";
constexpr const char* kDisplayName = "NanoGPT";

}  // namespace

provider_types::ProviderMetadata NanoGptProvider::metadata() {
  return provider_types::ProviderMetadata(
      kName, kDisplayName, "Access multiple AI models through NanoGPT's unified API", "anthropic/claude-sonnet-4.6",
      {"anthropic/claude-sonnet-4.6"}, "https://docs.nano-gpt.com",
      {provider_types::ConfigKey("NANOGPT_API_KEY", true, true, std::nullopt, true)});
}

}  // namespace nuvex::providers
