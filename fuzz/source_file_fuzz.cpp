// Agent and skill files as users write them: a file the reader accepts,
// written again by the source editor from what was read, reads back with the
// same fields.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/sources/frontmatter.hpp"
#include "core/sources/skill_file.hpp"
#include "fuzz_check.hpp"

namespace {

// As JSON text, where a NaN read from ".nan" equals itself.
std::string json_text(const std::map<std::string, nuvex::base::Json>& values) {
  nuvex::base::Json object = nuvex::base::Json::object();
  for (const auto& [key, value] : values) object[key] = value;
  return object.dump(-1, ' ', false, nuvex::base::Json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvex;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto agent = sources::parse_agent_frontmatter(text)) {
    const auto& read = agent->frontmatter;
    auto written = sources::build_source_markdown(read.name, read.description, agent->body, read.properties);
    NUVEX_FUZZ_CHECK(written.has_value(), text);
    auto again = sources::parse_agent_frontmatter(*written);
    NUVEX_FUZZ_CHECK(again.has_value(), *written);
    NUVEX_FUZZ_CHECK(again->frontmatter.name == read.name && again->frontmatter.description == read.description,
                     *written);
    NUVEX_FUZZ_CHECK(json_text(again->frontmatter.properties) == json_text(read.properties), *written);
    NUVEX_FUZZ_CHECK(again->body == agent->body, *written);
  }

  if (auto skill = sources::parse_skill_content(text, "/skills/fuzz", false, false)) {
    auto written = sources::build_skill_md(skill->name, skill->description, skill->content, skill->properties);
    NUVEX_FUZZ_CHECK(written.has_value(), text);
    auto again = sources::parse_skill_content(*written, "/skills/fuzz", false, false);
    NUVEX_FUZZ_CHECK(again.has_value(), *written);
    NUVEX_FUZZ_CHECK(again->name == skill->name && again->description == skill->description, *written);
    NUVEX_FUZZ_CHECK(json_text(again->properties) == json_text(skill->properties), *written);
    NUVEX_FUZZ_CHECK(again->content == skill->content, *written);
  }
  return 0;
}
