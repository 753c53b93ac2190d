#include "providers/ollama_cloud.hpp"

namespace nuvex::providers {

provider_types::ProviderMetadata OllamaCloudProvider::metadata() {
  return provider_types::ProviderMetadata(
      "ollama_cloud", "Ollama Cloud", "Access models hosted on ollama.com via OpenAI-compatible API",
      "qwen3-coder:480b-cloud", {}, "https://ollama.com/search?c=cloud",
      {provider_types::ConfigKey("ollama_cloud_api_key", false, true, std::nullopt, true)});
}

}  // namespace nuvex::providers
