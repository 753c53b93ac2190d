#pragma once

// An absolute URL taken apart, changed and written back by the parser the
// HTTP client's transfers use (libcurl's), so a check on a URL and the
// request sent to it never disagree about what it names. libcurl is loaded
// on the first parse (see net/curl_api.hpp).
//
// A Url is a value: copies are independent, and one Url is used by one
// thread at a time.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace nuvex::net {

// The payload of a URL error. Its display text is the parser's own ("Bad
// scheme", "Port number was not a decimal number between 0 and 65535", ...),
// or, when libcurl cannot be loaded, the load error's.
struct UrlError {
  enum class Kind {
    Unavailable,  // libcurl could not be loaded
    OutOfMemory,
    Invalid,  // the text is not a URL the parser accepts, or a part is not valid
  };
  Kind kind = Kind::Invalid;
  std::string message;
};

struct UrlOptions {
  // Schemes libcurl cannot transfer (e.g. "custom://...") are accepted too.
  bool any_scheme = false;
};

class Url {
 public:
  // `text` must carry its scheme; nothing is guessed.
  static base::Result<Url> parse(std::string_view text, UrlOptions options = {});

  Url(const Url& other);
  Url& operator=(const Url& other);
  Url(Url&& other) noexcept;
  Url& operator=(Url&& other) noexcept;
  ~Url();

  // The parts as the URL holds them: still percent-encoded, the scheme in
  // lower case, the host as written (an IPv6 one in brackets). Absent parts
  // are nullopt.
  std::string scheme() const;
  std::optional<std::string> user() const;
  std::optional<std::string> password() const;
  std::optional<std::string> host() const;
  // The port written in the URL, even when it is the scheme's default.
  std::optional<std::string> port() const;
  // The port written in the URL unless it is the scheme's default.
  std::optional<std::string> port_unless_default() const;
  // The port written in the URL, else the scheme's default; nullopt for a
  // scheme without one.
  std::optional<std::string> port_or_default() const;
  // At least "/" for a URL with a host.
  std::string path() const;
  std::optional<std::string> query() const;
  std::optional<std::string> fragment() const;

  // The URL `reference` names when read relative to this one, as the HTTP
  // client resolves a redirect's Location; an absolute reference replaces
  // this URL. The options this URL was parsed with apply to the reference.
  // libcurl follows RFC 3986 section 5, except that an empty or
  // fragment-only reference drops the base's last segment and query.
  // Spaces in the reference are percent-encoded.
  base::Result<Url> join(std::string_view reference) const;

  base::Result<void> set_path(std::string_view path);
  // Fails when `port` is not a number from 0 to 65535.
  base::Result<void> set_port(std::string_view port);
  // Adds `field` (e.g. "name=value", already encoded) to the query, after an
  // "&" when there is one.
  base::Result<void> append_query(std::string_view field);
  void remove_user_info();  // user name and password
  void remove_query();
  void remove_fragment();

  // The whole URL in its normalised form.
  base::Result<std::string> text() const;

 private:
  Url(void* handle, UrlOptions options) : handle_(handle), options_(options) {}

  void* handle_;  // libcurl's CURLU; null only once moved from
  UrlOptions options_;
};

}  // namespace nuvex::net
