#pragma once

// Hugging Face Inference Providers through the Hugging Face router. Listed,
// but the provider itself is not part of this build; the stored sign-in
// (read, checked, removed) works already.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "provider_types/provider.hpp"
#include "providers/inventory_identity/registrations.hpp"
#include "providers/pending_kind.hpp"

namespace nuvex::providers {

struct HuggingFaceProvider : PendingKind<HuggingFaceProvider> {
  static provider_types::ProviderMetadata metadata();
  // Signs out: removes the stored OAuth token.
  static base::Result<void> cleanup();
};

namespace huggingface_auth {

struct HuggingFaceTokenData {
  std::string access_token;
  std::optional<std::string> refresh_token{};
  // Absent: the token never expires.
  std::optional<std::chrono::system_clock::time_point> expires_at{};
  bool operator==(const HuggingFaceTokenData&) const = default;
};
using OAuthToken = HuggingFaceTokenData;

// "huggingface/oauth/tokens.json" of the config directory.
std::filesystem::path token_file_path();

// None when the file is missing, unreadable or not a token record.
std::optional<HuggingFaceTokenData> load_oauth_token_from_path(const std::filesystem::path& path);
std::optional<HuggingFaceTokenData> load_oauth_token();

// A missing file is success.
base::Result<void> clear_oauth_token();

// A stored token that has not expired, or that carries a refresh token.
bool has_usable_or_refreshable_oauth_token();

// A usable or refreshable stored token, else whether the secret HF_TOKEN is
// set (an empty value counts); failing to read the secret for any reason but
// its absence is an error.
base::Result<bool> has_configured_token();

}  // namespace huggingface_auth

// What the model inventory needs of this kind.
inventory_identity::InventoryRegistration huggingface_inventory();

}  // namespace nuvex::providers
