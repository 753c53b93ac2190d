// Source export documents, as clients hand them over for import: any text
// reads or is refused as invalid with a message, a read document
// always has a name (and a skill a description), and what is read, written
// out again as a document, reads back the same.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/sources/interchange.hpp"
#include "fuzz_check.hpp"

namespace {

std::string write_back(const nuvex::sources::ImportedSource& source) {
  // The title travels among a project's properties already.
  return nuvex::sources::write_source_export(source.type, source.name, std::nullopt, source.description,
                                             source.content, source.properties);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvex;
  using protocol_types::SourceType;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = sources::read_source_export(text);
  if (!read) {
    NUVEX_FUZZ_CHECK(read.error().kind == sources::SourceErrorKind::Invalid, text);
    NUVEX_FUZZ_CHECK(!read.error().message.empty(), text);
    return 0;
  }
  NUVEX_FUZZ_CHECK(!read->name.empty(), text);
  NUVEX_FUZZ_CHECK(read->type != SourceType::Skill || !read->description.empty(), text);

  // Skills and agents travel without properties; a project keeps them.
  const std::string written = write_back(*read);
  auto again = sources::read_source_export(written);
  NUVEX_FUZZ_CHECK(again.has_value(), written);
  NUVEX_FUZZ_CHECK(again->type == read->type && again->name == read->name, written);
  NUVEX_FUZZ_CHECK(again->description == read->description && again->content == read->content, written);
  NUVEX_FUZZ_CHECK(read->type == SourceType::Project || again->properties.empty(), written);
  NUVEX_FUZZ_CHECK(write_back(*again) == written, written);
  return 0;
}
