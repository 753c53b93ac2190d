// The "$ref" escaping of tool texts: whatever the texts, every unit read
// stays inside its text, only tool texts change, a changed text starts with
// the note of one placeholder that no original text spells, and escaping
// the result again changes nothing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/json.hpp"
#include "fuzz_check.hpp"
#include "providers/openrouter_format.hpp"

namespace {

using namespace nuvex;
using base::Json;
namespace orf = providers::openrouter_format;

constexpr std::string_view kNoteStart = "[OpenRouter/Gemini compatibility: interpret `";

std::string placeholder_of(const std::string& text) {
  if (!text.starts_with(kNoteStart)) return {};
  const auto end = text.find('`', kNoteStart.size());
  return end == std::string::npos ? std::string() : text.substr(kNoteStart.size(), end - kNoteStart.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // A zero byte splits the input into two tool texts.
  const auto split = input.find('\0');
  const std::string first(input.substr(0, split));
  const std::string second(split == std::string_view::npos ? std::string_view() : input.substr(split + 1));

  for (std::size_t pos = 0; pos <= first.size(); ++pos) {
    if (const auto unit = orf::decode_unit(first, pos))
      NUVEX_FUZZ_CHECK(unit->next > pos && unit->next <= first.size(), first);
  }

  Json body = {{"model", "google/gemini-2.5-pro"},
               {"messages",
                {{{"role", "user"}, {"content", first}},
                 {{"role", "tool"}, {"tool_call_id", "a"}, {"content", first}},
                 {{"role", "tool"}, {"tool_call_id", "b"}, {"content", second}}}}};
  const Json original = body;
  orf::escape_dollar_ref_keys(body);
  NUVEX_FUZZ_CHECK(body["messages"][0] == original["messages"][0], first);

  std::unordered_set<std::string> spelt;
  orf::collect_safe_key_candidates(first, spelt);
  orf::collect_safe_key_candidates(second, spelt);
  std::string placeholder;
  for (std::size_t i = 1; i <= 2; ++i) {
    const auto& before = original["messages"][i]["content"].get_ref<const std::string&>();
    const auto& after = body["messages"][i]["content"].get_ref<const std::string&>();
    if (after == before) continue;
    const std::string used = placeholder_of(after);
    NUVEX_FUZZ_CHECK(!used.empty() && !spelt.contains(used), after);
    NUVEX_FUZZ_CHECK(placeholder.empty() || placeholder == used, after);
    placeholder = used;
  }

  const Json once = body;
  orf::escape_dollar_ref_keys(body);
  NUVEX_FUZZ_CHECK(body == once, first);
  return 0;
}
