#include "net/sign_in_address.hpp"

#include <fmt/format.h>

#include "base/quote.hpp"
#include "net/loopback_host.hpp"

namespace nuvex::net {

namespace {

// A browser reads "\" in a web address as "/", so it ends the host part
// there; the URL reader takes the host after a later "@" instead. With one
// in the host part the page checked and the page opened are not the same.
bool backslash_in_host_part(std::string_view url) {
  const auto start = url.find("//");
  if (start == std::string_view::npos) return false;
  const std::string_view rest = url.substr(start + 2);
  return rest.substr(0, rest.find_first_of("/?#")).find('\\') != std::string_view::npos;
}

// C0 controls, DEL and the C1 controls (U+0080 to U+009F written in UTF-8):
// a browser drops or escapes them, so what is shown and what is opened differ.
bool has_control(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < url.size()) {
      const auto next = static_cast<unsigned char>(url[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

}  // namespace

bool is_sign_in_address(const Url& url) {
  const std::string scheme = url.scheme();
  const auto host = url.host();
  if (!host || host->empty()) return false;
  return scheme == "https" || (scheme == "http" && is_loopback_host(*host));
}

bool is_sign_in_address(std::string_view url) {
  if (backslash_in_host_part(url) || has_control(url)) return false;
  // Any scheme parses, so that what is refused is refused for its scheme,
  // not for a parser that happens not to know it.
  auto parsed = Url::parse(url, {.any_scheme = true});
  return parsed && is_sign_in_address(*parsed);
}

base::Result<void> check_sign_in_address(std::string_view url, std::string_view what) {
  if (is_sign_in_address(url)) return {};
  return base::fail(fmt::format("{} {} must use HTTPS unless it targets loopback", what, base::debug_quoted(url)));
}

}  // namespace nuvex::net
