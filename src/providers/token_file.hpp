#pragma once

// What the subscription sign-ins share of their token files: the instant form
// they write, and the grant members the browser and device sign-ins keep.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"

namespace nuvex::providers {

// RFC 3339 in UTC with "Z", the fraction as short as keeps the instant exact
// (none, 3, 6 or 9 digits).
std::string token_file_instant(std::chrono::system_clock::time_point t);

// `relative` below the config directory, its folder made so that the first
// save finds it.
std::filesystem::path prepared_token_file(const std::filesystem::path& relative);

// The members of an OAuth grant as the token files hold them.
struct OAuthGrantFields {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::string> id_token;
  std::chrono::system_clock::time_point expires_at;
};

// None when a member has the wrong type, the tokens or the expiry are missing
// or the expiry is no RFC 3339 instant.
std::optional<OAuthGrantFields> read_oauth_grant(const base::Json& object);
// The four members in file order, `id_token` null when absent; the expiry as
// exact as the clock, so a saved grant reads back equal.
base::Json oauth_grant_json(const OAuthGrantFields& grant);

// Private, replaced in one step; the error names the file.
base::Result<void> write_token_file(const std::filesystem::path& path, const base::Json& record);

}  // namespace nuvex::providers
