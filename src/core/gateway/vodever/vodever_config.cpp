#include "core/gateway/vodever/vodever_config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string_view>

#include "base/json.hpp"
#include "net/url.hpp"

namespace nuvex::gateway {

namespace {

bool is_user_id(std::string_view id) {
  if (id.empty() || id.size() > 20 || id.front() == '0') return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_existing_dir(const std::string& path) {
  if (!std::filesystem::path(path).is_absolute()) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Exactly the five text fields: an unknown, missing or non-text field is a
// malformed line whatever the other fields hold.
base::Result<VodeverTelegramConfig> read_fields(std::string_view text) {
  auto invalid = [] { return base::fail("Invalid Vodever gateway config"); };
  auto parsed = base::parse_json(text);
  if (!parsed || !parsed->is_object()) return invalid();
  VodeverTelegramConfig config;
  const std::array<std::pair<const char*, std::string*>, 5> fields{{{"bot_token", &config.bot_token},
                                                                    {"allowed_user_id", &config.allowed_user_id},
                                                                    {"working_dir", &config.working_dir},
                                                                    {"broker_url", &config.broker_url},
                                                                    {"broker_token", &config.broker_token}}};
  std::size_t seen = 0;
  for (const auto& [key, value] : parsed->items()) {
    auto field = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return key == f.first; });
    if (field == fields.end() || !value.is_string()) return invalid();
    *field->second = value.get<std::string>();
    ++seen;
  }
  if (seen != fields.size()) return invalid();
  return config;
}

}  // namespace

base::Result<VodeverTelegramConfig> vodever_config(std::string_view text) {
  if (text.size() > kVodeverConfigLimit) return base::fail("Vodever gateway config is too large");
  auto read = read_fields(text);
  if (!read) return read;
  const VodeverTelegramConfig& config = *read;
  if (!is_user_id(config.allowed_user_id) || config.bot_token.size() < 30 || config.bot_token.size() > 256)
    return base::fail("Invalid Vodever Telegram identity or credential");
  if (!is_existing_dir(config.working_dir)) return base::fail("Invalid Vodever workspace");
  auto url = NUVEX_TRY(net::Url::parse(config.broker_url));
  const bool local = url.scheme() == "http" && url.host() == "127.0.0.1" && url.port().has_value() &&
                     url.path() == "/";
  if (!local || config.broker_token.size() != 64) return base::fail("Invalid local Vodever broker");
  return read;
}

}  // namespace nuvex::gateway
