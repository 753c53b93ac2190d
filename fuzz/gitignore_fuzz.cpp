// The gitignore matcher on arbitrary ignore files (users and cloned
// repositories write them): the input up to the first NUL byte is the file,
// the rest a path. Building and matching must not crash, and the answer for a
// path must not depend on how its root is spelt, and a path that matches by
// itself is ignored.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "gitignore/gitignore.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvex;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view lines = input.substr(0, nul);
  const std::string_view path = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  gitignore::GitignoreBuilder plain("/w");
  gitignore::GitignoreBuilder slashed("/w/");
  std::size_t start = 0;
  while (start <= lines.size()) {
    std::size_t end = lines.find('\n', start);
    if (end == std::string_view::npos) end = lines.size();
    (void)plain.add_line(lines.substr(start, end - start));
    (void)slashed.add_line(lines.substr(start, end - start));
    start = end + 1;
  }
  const auto a = std::move(plain).build();
  const auto b = std::move(slashed).build();
  for (bool is_dir : {false, true}) {
    const std::string absolute = "/w/" + std::string(path);
    NUVEX_FUZZ_CHECK(a.is_ignored(absolute, is_dir) == b.is_ignored(absolute, is_dir), input);
    NUVEX_FUZZ_CHECK(a.is_ignored(absolute, is_dir) == a.is_ignored(std::string(path), is_dir) || path.empty() ||
                         path.front() == '/',
                     input);
    // The path alone matching means the path is ignored, whatever its folders say.
    NUVEX_FUZZ_CHECK(a.matched(absolute, is_dir) == b.matched(absolute, is_dir), input);
    NUVEX_FUZZ_CHECK(!a.matched(absolute, is_dir) || a.is_ignored(absolute, is_dir), input);
  }
  return 0;
}
