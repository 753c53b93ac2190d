#pragma once

// GitHub Copilot's chat models through a Copilot subscription. Listed, but
// the provider itself is not part of this build; the sign-out that forgets
// the exchanged Copilot token works already.

#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "providers/pending_kind.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::providers {

struct GithubCopilotProvider : PendingKind<GithubCopilotProvider> {
  static provider_types::ProviderMetadata metadata();
  // Deletes the cached Copilot token of the configured code host; no cache
  // file is success.
  static base::Result<void> cleanup();
};

namespace github_copilot {

// The cache file of the Copilot token exchanged for `host` (the host setting
// as written: a leading "https://" and trailing "/" are ignored).
std::filesystem::path token_cache_path(std::string_view host);

}  // namespace github_copilot

}  // namespace nuvex::providers
