#include "jinja/loader.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/contained_file.hpp"
#include "base/file.hpp"

namespace nuvex::jinja {

namespace {

std::unexpected<TemplateError> not_found(std::string_view name) {
  return fail(ErrorKind::TemplateNotFound, fmt::format("template \"{}\" not found", name));
}

// Whether `path` is `root` or lies below it, comparing whole components.
bool is_within(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

}  // namespace

Result<std::string> MemoryLoader::load(std::string_view name) const {
  auto it = templates_.find(name);
  if (it == templates_.end()) return not_found(name);
  return it->second;
}

Result<std::string> FileSystemLoader::load(std::string_view name) const {
  std::filesystem::path relative(name);
  if (name.empty() || relative.is_absolute() || relative.has_root_name()) return not_found(name);
  std::error_code ec;
  std::filesystem::path root = std::filesystem::weakly_canonical(root_, ec);
  if (ec) return not_found(name);
  std::filesystem::path full = std::filesystem::weakly_canonical(root / relative, ec);
  if (ec || !is_within(root, full) || full == root) return not_found(name);
  if (!std::filesystem::is_regular_file(full, ec)) return not_found(name);
  auto text = base::read_file_within(full, base::kSourceFileMaxBytes);
  if (!text)
    return fail(ErrorKind::InvalidOperation,
                fmt::format("cannot read template \"{}\": {}", name, text.error().message()));
  return std::move(*text);
}

}  // namespace nuvex::jinja
