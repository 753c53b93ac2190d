#include "core/skills/supporting_files.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/contained_file.hpp"
#include "base/utf8.hpp"
#include "store/config/config.hpp"

namespace nuvex::skills {
namespace {

constexpr std::string_view kHeader = "# Loaded: ";
constexpr std::string_view kFooter = "\n\n---\nFile loaded into context.";

}  // namespace

std::uint64_t max_tool_response_size() {
  auto value = config::Config::global().get_param<std::uint64_t>(kMaxToolResponseSizeKey);
  return value ? *value : kDefaultMaxToolResponseSize;
}

base::Result<std::string> load_supporting_file(const std::filesystem::path& skill_folder,
                                               const std::filesystem::path& relative, std::string_view display_name) {
  const std::uint64_t limit = max_tool_response_size();
  const std::uint64_t wrapper = kHeader.size() + base::count_code_points(display_name) + 2 + kFooter.size();
  if (limit < wrapper)
    return std::unexpected(base::Error::of(
        std::make_error_code(std::errc::invalid_argument),
        fmt::format("maximum tool response size of {} characters is too small to load '{}'", limit, display_name)));

  auto fd = NUVEX_TRY(base::open_contained_regular_file(skill_folder, relative));
  const auto text = NUVEX_TRY(base::read_opened_file(std::move(fd), base::ReadLimit::Characters, limit - wrapper));
  return fmt::format("{}{}\n\n{}{}", kHeader, display_name, text, kFooter);
}

}  // namespace nuvex::skills
