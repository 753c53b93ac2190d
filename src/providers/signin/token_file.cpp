#include "providers/signin/token_file.hpp"

#include <fmt/format.h>

#include <system_error>

#include "base/file.hpp"
#include "base/private_file.hpp"
#include "base/record_codec.hpp"
#include "store/config/paths.hpp"

namespace nuvex::providers {

std::filesystem::path prepared_token_file(const std::filesystem::path& relative) {
  auto path = config::Paths::config_dir() / relative;
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  return path;
}

base::Result<void> write_token_file(const std::filesystem::path& path, const base::Json& record) {
  if (auto written = base::write_private_file(path, base::to_compact(record)); !written)
    return base::fail(fmt::format("Failed to write {}: {}", path.string(), written.error().message()));
  return {};
}

namespace signin {

namespace codec = base::codec;

constexpr auto kGrantFields =
    codec::record<OAuthGrant>("OAuthGrant", codec::required("access_token", &OAuthGrant::access_token),
                              codec::required("refresh_token", &OAuthGrant::refresh_token),
                              codec::optional_null("id_token", &OAuthGrant::id_token),
                              codec::required("expires_at", &OAuthGrant::expires_at))
        .objects_only();

base::Json to_json(const OAuthGrant& grant) { return codec::write(kGrantFields, grant); }
base::Result<OAuthGrant> from_json(base::Json& v, base::Tag<OAuthGrant>) { return codec::read(kGrantFields, v); }

std::optional<base::Json> read_token_json(const std::filesystem::path& path) {
  auto text = base::read_file(path);
  if (!text) return std::nullopt;
  auto json = base::parse_json(*text);
  if (!json || !json->is_object()) return std::nullopt;
  return std::move(*json);
}

base::Result<void> remove_token_file(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(
        base::Error::of(ec, fmt::format("Failed to remove {}: {}", base::quoted_path(path), ec.message())));
  return {};
}

}  // namespace signin

}  // namespace nuvex::providers
