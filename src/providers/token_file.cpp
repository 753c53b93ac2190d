#include "providers/token_file.hpp"

#include <fmt/format.h>

#include <string_view>
#include <system_error>

#include "base/private_file.hpp"
#include "base/time.hpp"
#include "providers/utils.hpp"

namespace nuvex::providers {

std::string token_file_instant(std::chrono::system_clock::time_point t) {
  std::string text = base::format_rfc3339_utc_offset(t);
  constexpr std::string_view kOffset = "+00:00";
  if (text.ends_with(kOffset)) text.replace(text.size() - kOffset.size(), kOffset.size(), "Z");
  return text;
}

std::filesystem::path prepared_token_file(const std::filesystem::path& relative) {
  auto path = config_file(relative);
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  return path;
}

std::optional<OAuthGrantFields> read_oauth_grant(const base::Json& object) {
  bool bad = false;
  auto access = optional_text(object, "access_token", bad);
  auto refresh = optional_text(object, "refresh_token", bad);
  auto id = optional_text(object, "id_token", bad);
  auto expires = optional_text(object, "expires_at", bad);
  if (bad || !access || !refresh || !expires) return std::nullopt;
  auto instant = base::parse_rfc3339_clamped(*expires);
  if (!instant) return std::nullopt;
  return OAuthGrantFields{std::move(*access), std::move(*refresh), std::move(id), *instant};
}

base::Json oauth_grant_json(const OAuthGrantFields& grant) {
  base::Json json = base::Json::object();
  json["access_token"] = grant.access_token;
  json["refresh_token"] = grant.refresh_token;
  json["id_token"] = grant.id_token ? base::Json(*grant.id_token) : base::Json(nullptr);
  json["expires_at"] = token_file_instant(grant.expires_at);
  return json;
}

base::Result<void> write_token_file(const std::filesystem::path& path, const base::Json& record) {
  if (auto written = base::write_private_file(path, base::to_compact(record)); !written)
    return base::fail(fmt::format("Failed to write {}: {}", path.string(), written.error().message()));
  return {};
}

}  // namespace nuvex::providers
