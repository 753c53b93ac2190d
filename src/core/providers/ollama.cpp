#include "core/providers/ollama.hpp"

#include "core/providers/utils.hpp"

namespace nuvex::providers {

namespace {

constexpr const char* kName = "ollama";
constexpr const char* kDisplayName = "Ollama";

}  // namespace

provider_types::ProviderMetadata OllamaProviderDef::metadata() {
  SetupDescription setup{
      .setup_method = "config_fields",
      .docs_url = "https://ollama.com",
      .field_overrides = {{"OLLAMA_HOST", "Host", "localhost or http://localhost:11434", "http://localhost:11434"}},
  };
  return provider_types::ProviderMetadata(kName, kDisplayName, "Local open source models", "qwen3",
                                          {"qwen3", "qwen3-vl", "qwen3-coder:30b", "qwen3-coder:480b-cloud"},
                                          "https://ollama.com/library",
                                          {
                                              provider_types::ConfigKey("OLLAMA_HOST", true, false, "localhost", true),
                                              provider_types::ConfigKey("OLLAMA_TIMEOUT", false, false, "600"),
                                          })
      .with_setup(setup.build());
}

}  // namespace nuvex::providers
