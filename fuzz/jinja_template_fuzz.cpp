// Template text as users write it (prompt overrides, recipes): parsing never
// crashes, errors always say what and where, and a template renders the same
// way twice. What a render builds and how many loop iterations it makes are
// bounded by the engine; what each iteration costs is bounded here the way a
// caller with a deadline bounds it, by a token.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/cancellation.hpp"
#include "fuzz_check.hpp"
#include "jinja/environment.hpp"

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
  const base::Json context = {{"name", "n"}, {"items", {1, "two", 3.5, nullptr}}, {"map", {{"k", {true, false}}}}};
  auto render = [&] {
    const auto token = base::CancellationToken().child_with_deadline(base::deadline_after(std::chrono::seconds(2)));
    return tpl->render(context, token);
  };
  auto first = render();
  auto second = render();
  auto stopped = [](const auto& r) { return !r && r.error().kind == jinja::ErrorKind::Cancelled; };
  if (stopped(first) || stopped(second)) return 0;
  NUVEX_FUZZ_CHECK(first.has_value() == second.has_value(), std::string(text));
  if (first) {
    NUVEX_FUZZ_CHECK(first->size() <= jinja::kMaxTextBytes, std::string(text));
    NUVEX_FUZZ_CHECK(*first == *second, *first);
  } else {
    NUVEX_FUZZ_CHECK(first.error().display() == second.error().display(), first.error().display());
  }
  return 0;
}
