#include "cli/session/newline_key.hpp"

#include <string>

#include "base/ascii.hpp"
#include "store/config/config.hpp"

namespace nuvex::cli {

char newline_key_from(std::optional<std::string_view> setting) {
  if (!setting || setting->empty()) return 'j';
  const char key = base::ascii_lower(setting->front());
  // Ctrl with a byte of a longer character is no key a terminal can send.
  if (key == 'c' || key == 'm' || static_cast<unsigned char>(key) >= 0x80) return 'j';
  return key;
}

char get_newline_key() {
  auto value = config::Config::global().get_param<std::string>("NUVEX_CLI_NEWLINE_KEY");
  if (!value) return newline_key_from(std::nullopt);
  return newline_key_from(*value);
}

}  // namespace nuvex::cli
