#include "media_tool/read_input.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <vector>

namespace vestrel {

std::string lowercase_extension(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

Result<std::string> read_all(const Fd& fd, std::size_t limit) {
  std::string bytes;
  std::vector<char> buf(1 << 16);
  while (bytes.size() <= limit) {
    const ssize_t n = ::read(fd.get(), buf.data(), std::min(buf.size(), limit + 1 - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system_error_text(errno));
    if (n == 0) break;
    bytes.append(buf.data(), static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace vestrel
