// Reading a structured summary out of a model's compaction answer: it never
// fails, what it accepts is already normalised and has content, and the
// built-in summary template lays out any accepted summary.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "context_management/structured.hpp"
#include "context_management/templates.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvex::context_management;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto summary = structured::StructuredSummary::parse(text);
  if (!summary) return 0;
  NUVEX_FUZZ_CHECK(summary->has_content(), text);
  auto again = *summary;
  again.normalize();
  NUVEX_FUZZ_CHECK(again == *summary, text);
  auto rendered = templates::render(*templates::builtin_template("compaction_summary.md"), summary->to_context());
  NUVEX_FUZZ_CHECK(rendered.has_value(), rendered ? std::string_view{} : std::string_view(rendered.error().message));
  return 0;
}
