// Templates come from outside (recipe files and folders, prompt overrides):
// what one render may build and how many loop iterations it makes are
// bounded, and the caller's token stops one that runs too long.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "jinja/environment.hpp"
#include "render_helpers.hpp"

namespace nuvex::jinja {
namespace {

using base::Json;
using testing::render;

TEST(JinjaBounds, GrowthStopsAtTheBoundWithAnErrorNamingIt) {
  struct Bound {
    std::string_view text;
    std::string_view message;
  };
  const Bound cases[] = {
      {"{% for a in range(1000000) %}{% for b in range(1000000) %}{% endfor %}{% endfor %}",
       "range too big: at most 100000 items"},
      {"{{ range(0, 200001, 2)|length }}", "range too big: at most 100000 items"},
      {R"({{ ("x" * 1000000)|join("0123456789")|join("abcd")|join("ab") }})", "joined text too large: at most 16 MiB"},
      {R"({{ ("-" * 100000).join(["x" * 1000000] * 16) }})", "joined text too large: at most 16 MiB"},
      {R"({{ [("x" * 1000000)] * 100 }})", "repetition result too large: at most 16 MiB"},
      {"{{ 'ab' * 9000000 }}", "repetition result too large: at most 16 MiB"},
      {"{% set ns = namespace(s='x') %}{% for i in range(40) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}",
       "concatenated text too large: at most 16 MiB"},
      {"{% set ns = namespace(s='x') %}{% for i in range(40) %}{% set ns.s = ns.s + ns.s %}{% endfor %}",
       "concatenated text too large: at most 16 MiB"},
      {"{% set ns = namespace(l=[1]) %}{% for i in range(40) %}{% set ns.l = ns.l + ns.l %}{% endfor %}",
       "concatenated list too large: at most 16 MiB"},
      {R"({{ ("x" * 1000000)|replace("x", "0123456789abcdefghij") }})", "replaced text too large: at most 16 MiB"},
      {R"({{ ("x" * 1000000).replace("", "0123456789abcdefghij") }})", "replaced text too large: at most 16 MiB"},
      {R"({{ ("\n" * 1000000)|indent(100, blank=true) }})", "indented text too large: at most 16 MiB"},
      {R"({{ ("a " * 1000000)|wordwrap(1, wrapstring="0123456789abcdefghij") }})",
       "wrapped text too large: at most 16 MiB"},
      {R"({{ ("%(a)999999s" * 100)|format(a=1) }})", "formatted text too large: at most 16 MiB"},
      {R"({{ ("%(a)999999s" * 100) % {"a": 1} }})", "formatted text too large: at most 16 MiB"},
      {R"({{ ("{0}" * 100).format("x" * 1000000) }})", "formatted text too large: at most 16 MiB"},
      {"{{ range(20000)|list|tojson(indent=1000) }}", "JSON text too large: at most 16 MiB"},
      {"{{ [1]|batch(1000000000000, fill_with=0) }}", "batch size too large: at most 100000 items"},
      {"{% for c in 'x' * 200000 %}{% endfor %}", "text too long to iterate: at most 100000 characters"},
      // The output itself, whether printed or captured.
      {"{% for i in range(20) %}{{ 'x' * 1000000 }}{% endfor %}", "rendered output too large: at most 16 MiB"},
      {"{% set s %}{% for i in range(20) %}{{ 'x' * 1000000 }}{% endfor %}{% endset %}",
       "rendered output too large: at most 16 MiB"},
  };
  Environment env;
  for (const auto& c : cases) {
    auto tpl = env.parse("recipe", c.text);
    ASSERT_TRUE(tpl) << c.text << ": " << tpl.error().display();
    auto out = tpl->render(Json::object());
    ASSERT_FALSE(out) << c.text;
    EXPECT_EQ(out.error().kind, ErrorKind::InvalidOperation) << c.text;
    EXPECT_EQ(out.error().message, c.message) << c.text;
    EXPECT_EQ(out.error().line, 1u) << c.text;
  }
}

TEST(JinjaBounds, EverythingUpToTheBoundStillRenders) {
  const testing::Case cases[] = {
      {"{{ range(100000)|length }}", "{}", "100000"},
      {"{{ range(0, 200000, 2)|last }}", "{}", "199998"},
      {"{{ ('x' * 16777216)|length }}", "{}", "16777216"},
      {"{{ ('ab' * 8388608)|length }}", "{}", "16777216"},
      {"{{ ('x' * 1000000)|join('0123456789')|length }}", "{}", "10999990"},
      {"{{ ([1, 'two'] * 50000)|length }}", "{}", "100000"},
      {"{{ ('x' * 100000)|list|length }}", "{}", "100000"},
      {"{{ ('x' * 1000000)|replace('x', 'abcdefghijklmno')|length }}", "{}", "15000000"},
      {"{{ ('%(a)999999s' * 16)|format(a=1)|length }}", "{}", "15999984"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.text, c.context), c.expected) << c.text;
  // Sixteen MiB printed, with nothing after it, is still within bounds.
  EXPECT_EQ(render("{{ 'x' * 16777216 }}").size(), 16777216u);
}

// Filters over large inputs cost about their size, not its square.
TEST(JinjaBounds, FiltersOverLargeInputsStayLinear) {
  EXPECT_EQ(render("{{ ('x' * 200000)|wordwrap(1)|length }}"), "399999");
  EXPECT_EQ(render("{{ ('<' * 200000)|striptags|length }}"), "200000");
}

// A template that would spin for ever: nested loops of the largest range.
constexpr std::string_view kSpin = "{% for a in range(100000) %}{% for b in range(100000) %}{% endfor %}{% endfor %}";

// Every validation of a recipe renders it, with no deadline: work that
// builds nothing still ends, wherever the iterations come from, and counts
// across macros and included templates.
TEST(JinjaBounds, ARenderStopsAfterItsLoopIterationsAndMacroCalls) {
  struct Bound {
    std::string_view text;
    std::string_view message;
  };
  constexpr std::string_view kIterations = "render too long: at most 10000000 loop iterations";
  constexpr std::string_view kCalls = "macros called too many times: at most 100000 calls";
  const Bound cases[] = {
      {kSpin, kIterations},
      {"{% for a in range(100000) %}{% set r = range(100000) %}{% endfor %}", kIterations},
      {"{% set l = [0] * 100000 %}{% for a in range(100000) %}{{ l|sum }}{% endfor %}", kIterations},
      {"{% set l = [0] * 100000 %}{% for a in range(100000) %}{% if -1 is in l %}{% endif %}{% endfor %}",
       kIterations},
      {"{% set l = [0] * 100000 %}{% for a in range(100000) %}{% if -1 in l %}{% endif %}{% endfor %}", kIterations},
      {"{% for a in range(100000) %}{% include 'inner' %}{% endfor %}", kIterations},
      {"{% macro m(n) %}{% if n %}{{ m(n - 1) }}{{ m(n - 1) }}{% endif %}{% endmacro %}{{ m(30) }}", kCalls},
      {"{% macro m() %}{{ caller() }}{% endmacro %}{% for a in range(100000) %}{% call m() %}{% endcall %}{% endfor %}",
       kCalls},
  };
  Environment env;
  auto loader = std::make_shared<MemoryLoader>();
  loader->add("inner", "{% for b in range(1000) %}{% endfor %}");
  env.set_loader(loader);
  for (const auto& c : cases) {
    auto tpl = env.parse("recipe", c.text);
    ASSERT_TRUE(tpl) << c.text << ": " << tpl.error().display();
    auto out = tpl->render(Json::object());
    ASSERT_FALSE(out) << c.text;
    EXPECT_EQ(out.error().kind, ErrorKind::InvalidOperation) << c.text;
    EXPECT_EQ(out.error().message, c.message) << c.text;
    EXPECT_EQ(out.error().line, 1u) << c.text;
  }

  // Up to the bounds a render goes on (the passes and the ranges' items
  // come to ten million exactly), and each render of a template starts afresh.
  for (std::string_view text : {"{% for a in range(100) %}{% for b in range(49999) %}{% endfor %}{% endfor %}done",
                                "{% macro m() %}{% endmacro %}{% for a in range(100000) %}{{ m() }}{% endfor %}done"}) {
    auto tpl = env.parse("recipe", text);
    ASSERT_TRUE(tpl) << text;
    for (int i = 0; i < 2; ++i) EXPECT_EQ(tpl->render(Json::object()).value(), "done") << text;
  }
}

TEST(JinjaBounds, TheCallersTokenStopsARender) {
  Environment env;
  // Each pass waits a little, so the render is still going when the token
  // is cancelled, long before its loop iterations run out.
  env.add_function("pause", [](const Arguments&) -> base::Result<Json> {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Json();
  });
  auto loader = std::make_shared<MemoryLoader>();
  loader->add("spin", "{% for a in range(100000) %}{{ pause() }}{% endfor %}");
  loader->add("outer", "{% include 'spin' %}");
  env.set_loader(loader);
  const auto parse = [&](std::string_view text) {
    auto tpl = env.parse("recipe", text);
    EXPECT_TRUE(tpl) << tpl.error().display();
    return *tpl;
  };

  // Cancelled before it starts: loops, loop filters, includes and the
  // filters that compare every pair all stop.
  const base::CancellationToken cancelled;
  cancelled.cancel();
  for (std::string_view text :
       {kSpin, std::string_view("{% for a in range(10) if a %}{% endfor %}"),
        std::string_view("\n{% include 'spin' %}"), std::string_view("{{ range(10)|unique }}")}) {
    auto out = parse(text).render(Json::object(), cancelled);
    ASSERT_FALSE(out) << text;
    EXPECT_EQ(out.error().kind, ErrorKind::Cancelled) << text;
    EXPECT_EQ(out.error().message, "rendering was cancelled") << text;
    EXPECT_TRUE(out.error().display().starts_with("cancelled: rendering was cancelled (in template")) << text;
  }

  // Cancelled from another thread while it runs, here and in an included template.
  for (std::string_view name : {"spin", "outer"}) {
    const base::CancellationToken token;
    std::jthread canceller([token] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      token.cancel();
    });
    auto out = env.render(name, Json::object(), token);
    ASSERT_FALSE(out) << name;
    EXPECT_EQ(out.error().kind, ErrorKind::Cancelled) << name;
    EXPECT_EQ(out.error().name, "spin");
  }

  // A live token changes nothing.
  const base::CancellationToken live;
  EXPECT_EQ(parse("{% for x in [1, 2] %}{{ x }}{% endfor %}").render(Json::object(), live).value(), "12");
}

}  // namespace
}  // namespace nuvex::jinja
