// Template text as users write it (prompt overrides, recipes): parsing never
// crashes, errors always say what and where, and a template renders the same
// way twice.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "jinja/environment.hpp"

namespace {

// Loops, repetition, padding and formatting can make output grow without
// bound, and chained filters can multiply a text's length (a join by its
// separator, tojson by doubling backslashes) as in any template engine;
// templates with those are only parsed.
bool renders_quickly(std::string_view text) {
  if (text.size() > 256) return false;
  for (std::string_view grows : {"for", "*", "range", "center", "indent", "format", "%", "wordwrap"})
    if (text.find(grows) != std::string_view::npos) return false;
  auto count = [&](std::string_view word) {
    int n = 0;
    for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + word.size())) ++n;
    return n;
  };
  return count("|") <= 4 && count("join") + count("replace") <= 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvex;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  jinja::Options options;
  options.trim_blocks = true;
  options.lstrip_blocks = true;
  jinja::Environment env(options);
  auto tpl = env.parse("fuzz", text);
  if (!tpl) {
    NUVEX_FUZZ_CHECK(!tpl.error().message.empty() && tpl.error().line >= 1, tpl.error().display());
    return 0;
  }
  if (!renders_quickly(text)) return 0;
  const base::Json context = {{"name", "n"}, {"items", {1, "two", 3.5, nullptr}}, {"map", {{"k", {true, false}}}}};
  auto first = tpl->render(context);
  auto second = tpl->render(context);
  NUVEX_FUZZ_CHECK(first.has_value() == second.has_value(), std::string(text));
  if (first) NUVEX_FUZZ_CHECK(*first == *second, *first);
  else NUVEX_FUZZ_CHECK(first.error().display() == second.error().display(), first.error().display());
  return 0;
}
