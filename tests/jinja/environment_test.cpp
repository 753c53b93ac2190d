#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/utf8.hpp"
#include "jinja/environment.hpp"

namespace nuvex::jinja {
namespace {

using base::Json;

// The prompt registry's fence filter, written the way a user of the engine would.
base::Result<Json> code_fence(const Json& value, const Arguments&) {
  std::string text = value.is_string() ? value.get<std::string>() : "";
  std::size_t longest = 0, run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  std::string fence(std::max<std::size_t>(3, longest + 1), '`');
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return Json(fence + "\n" + text + "\n" + fence);
}

TEST(JinjaEnvironment, CustomFiltersTestsFunctionsAndGlobals) {
  Environment env;
  env.add_filter("code_fence", code_fence);
  env.add_filter("wrap", [](const Json& v, const Arguments& a) -> base::Result<Json> {
    const Json* left = a.get(0, "left");
    const Json* right = a.get(1, "right");
    return Json((left ? left->get<std::string>() : "<") + v.get<std::string>() +
                (right ? right->get<std::string>() : ">"));
  });
  env.add_test("shouting", [](const Json& v, const Arguments&) -> base::Result<bool> {
    return v.is_string() && !v.get<std::string>().empty() && v.get<std::string>().back() == '!';
  });
  env.add_function("add", [](const Arguments& a) -> base::Result<Json> {
    return Json(a.positional.at(0).get<int>() + a.positional.at(1).get<int>());
  });
  env.add_global("product", "nuvex");
  auto tpl = env.parse(
      "t",
      "{{ code|code_fence }}|{{ 'x'|wrap }}{{ 'x'|wrap('[', right=']') }}|{{ 'hey!' is shouting }}"
      "{{ 'hey' is not shouting }}|{{ add(2, 3) }}|{{ product }}|{{ ['hi!', 'no']|select('shouting')|list }}");
  ASSERT_TRUE(tpl) << tpl.error().display();
  EXPECT_EQ(tpl->render(Json{{"code", "a ``` b\n\n"}}).value(), "````\na ``` b\n````|<x>[x]|TrueTrue|5|nuvex|['hi!']");
  // The context shadows a global of the same name.
  EXPECT_EQ(env.parse("t", "{{ product }}")->render(Json{{"product", "ctx"}}).value(), "ctx");
  EXPECT_EQ(env.parse("t", "{{ missing|code_fence }}")->render(Json::object()).value(), "```\n\n```");
}

TEST(JinjaEnvironment, TemplatesKeepTheEnvironmentTheyWereParsedWith) {
  Environment env;
  env.add_global("v", 1);
  auto before = env.parse("t", "{{ v }}\n").value();
  env.add_global("v", 2);
  Options o;
  o.keep_trailing_newline = true;
  env.set_options(o);
  auto after = env.parse("t", "{{ v }}\n").value();
  EXPECT_EQ(before.render(Json()).value(), "1");
  EXPECT_EQ(after.render(Json()).value(), "2\n");
  EXPECT_FALSE(before.render(Json::array()));
  EXPECT_EQ(before.render(Json::object_t{}).value(), "1");
}

TEST(JinjaEnvironment, OneTemplateRendersOnManyThreads) {
  Environment env;
  auto tpl = env.parse("t", "{% for x in xs %}{% set y = x * 2 %}{{ y }}{% if not loop.last %},{% endif %}{% endfor %}")
                 .value();
  std::vector<std::thread> threads;
  std::vector<std::string> outputs(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      Json ctx{{"xs", Json::array({t, t + 1})}};
      for (int i = 0; i < 200; ++i) outputs[static_cast<std::size_t>(t)] = tpl.render(ctx).value();
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(outputs[static_cast<std::size_t>(t)], fmt::format("{},{}", 2 * t, 2 * t + 2));
}

// A later analysis walks the tree to find the variables a template reads;
// the tree carries enough for that: names, attribute paths, loop targets.
void collect(const ast::Expr& e, std::vector<std::string>& out) {
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, ast::Name>) out.push_back(n.name);
        if constexpr (std::is_same_v<T, ast::GetAttr>) {
          if (auto* base_name = std::get_if<ast::Name>(&n.object->node)) out.push_back(base_name->name + "." + n.attr);
          else collect(*n.object, out);
        }
        if constexpr (std::is_same_v<T, ast::Filter>) {
          if (n.value) collect(*n.value, out);
          for (const auto& a : n.args.positional) collect(*a, out);
        }
      },
      e.node);
}

TEST(JinjaEnvironment, ParsedTreeIsWalkable) {
  Environment env;
  auto tpl = env.parse("t", "Hi {{ user.name|upper }}\n{% for item in items %}{{ item }}{% endfor %}").value();
  const ast::Body& body = tpl.body();
  ASSERT_EQ(body.size(), 4u);
  EXPECT_EQ(std::get<ast::Text>(body[0].node).text, "Hi ");
  std::vector<std::string> names;
  collect(*std::get<ast::Output>(body[1].node).expr, names);
  const auto& loop = std::get<ast::For>(body[3].node);
  EXPECT_EQ(body[3].line, 2u);
  EXPECT_EQ(loop.target.names, std::vector<std::string>{"item"});
  collect(*loop.iter, names);
  EXPECT_EQ(names, (std::vector<std::string>{"user.name", "items"}));
}

TEST(JinjaEnvironment, FinalizeSeesWhatEachOutputPrintsButNotTheTemplatesOwnText) {
  Options o;
  o.finalize = [](std::string printed) -> base::Result<std::string> {
    if (printed == "bad") return base::fail("refused");
    return "[" + printed + "]";
  };
  Environment env(o);
  ASSERT_TRUE(env.add_template("base", "{% block b %}base {{ x }}{% endblock %}"));
  auto render = [&](std::string_view text) {
    auto tpl = env.parse("t", text);
    if (!tpl) return "ERR " + tpl.error().display();
    auto out = tpl->render(Json{{"x", "X"}, {"n", 2}, {"no", "bad"}});
    return out ? *out : "ERR " + out.error().display();
  };
  // Values, expressions and filtered values pass through it; a control flow
  // decision sees the value itself.
  EXPECT_EQ(render("a {{ x }} {{ n + 1 }} {{ x | lower }}{% if x == 'X' %} yes{% endif %}"), "a [X] [3] [x] yes");
  // The output of a macro, of caller() and of a set block is the template's
  // own: only what they print inside goes through it.
  EXPECT_EQ(render("{% macro m(v) %}<{{ v }}>{% endmacro %}{{ m(x) }} {{ m(x) ~ '' }} {{ m(x) ~ x }}"),
            "<[X]> <[X]> <[X]>[X]");
  EXPECT_EQ(render("{% macro m() %}({{ caller() }}){% endmacro %}{% call m() %}c {{ x }}{% endcall %}"),
            "(c [X])");
  EXPECT_EQ(render("{% set s %}s {{ x }}{% endset %}{{ s }}"), "s [X]");
  EXPECT_EQ(render("{% extends 'base' %}{% block b %}{{ super() }} child{% endblock %}"), "base [X] child");
  EXPECT_EQ(render("{% filter upper %}f {{ x }}{% endfilter %}"), "F [X]");
  EXPECT_EQ(render("{{ no }}"), "ERR invalid operation: refused (in template \"t\", line 1)");
}

// Finalize and reveal as a caller keeping values apart would write them:
// each printed value becomes a numbered mark, and reveal puts them back.
struct Marks {
  std::vector<std::string> values;

  Options options() {
    Options o;
    o.finalize = [this](std::string printed) -> base::Result<std::string> {
      values.push_back(std::move(printed));
      return "\x01" + std::to_string(values.size() - 1) + "\x02";
    };
    o.reveal = [this](std::string_view printed) -> base::Result<std::string> { return reveal(printed); };
    return o;
  }
  std::string reveal(std::string_view printed) const {
    std::string out;
    for (std::size_t i = 0; i < printed.size(); ++i) {
      const std::size_t end = printed.find('\x02', i);
      if (printed[i] != '\x01' || end == std::string_view::npos) {
        out += printed[i];
        continue;
      }
      out += values.at(std::stoul(std::string(printed.substr(i + 1, end - i - 1))));
      i = end;
    }
    return out;
  }
  // What the render printed outside the marks: the template's own text.
  static std::string own_text(std::string_view printed) {
    std::string out;
    bool in_mark = false;
    for (char c : printed) {
      if (c == '\x01' || c == '\x02') in_mark = c == '\x01';
      else if (!in_mark) out += c;
    }
    return out;
  }
};

TEST(JinjaEnvironment, FiltersAndTestsOverBuiltTextSeeTheValuesAndWhatTheyGivePrintsAsAValue) {
  const Json context{{"name", "ada"}, {"v", "x\ny: z"}};
  const std::string base = "{% block b %}hello {{ name }}{% endblock %}";
  auto render = [&](std::string_view text, Options options) {
    Environment env(std::move(options));
    if (!env.add_template("base", base)) return std::string("ERR base");
    auto tpl = env.parse("t", text);
    if (!tpl) return "ERR " + tpl.error().display();
    auto out = tpl->render(context);
    return out ? *out : "ERR " + out.error().display();
  };
  const std::string_view greet = "{% macro greet(n) %}hello {{ n }}{% endmacro %}";
  const std::string_view who = "{% set who %}{{ name }}{% endset %}";
  const std::vector<std::string> templates = {
      "{% filter upper %}hello {{ name }}{% endfilter %}",
      std::string(greet) + "{{ greet(name) | upper }}",
      std::string(who) + "{% if who == 'ada' %}same{% endif %}",
      std::string(who) + "{{ who | length }}",
      std::string(who) + "{{ who | replace('a', 'A') }}",
      std::string(who) + "{{ who | replace('7', '') }}",
      std::string(who) + "{% if who is string and 'd' in who and who is lower %}in{% endif %}",
      std::string(who) + "{% for c in who %}{{ c }}.{% endfor %}{{ who[1:] }}{{ who.upper() }}{{ who | first }}",
      "{% set s %}Summary of {{ name }} and of the rest of the quarter{% endset %}{{ s | truncate(30) }}",
      "{% macro m(n) %}a greeting for {{ n }} from all of us here{% endmacro %}{{ m(name) | wordwrap(20) }}",
      "{% macro box() %}[{{ caller() | upper }}]{% endmacro %}{% call box() %}{{ name }}{% endcall %}",
      std::string(greet) + "{{ (greet(name) ~ '!') | upper }}",
      "{% extends 'base' %}{% block b %}{{ super() | title }}{% endblock %}",
      "{% set s | upper %}{{ name }}{% endset %}{{ s }}",
      "{% filter replace('WHO', name) %}WHO says{% endfilter %}",
      "{% filter replace('WHO', v) %}WHO{% endfilter %}",
      "{% set s %}{% filter replace('WHO', v) %}WHO!{% endfilter %}{% endset %}{{ s }}",
      "{% filter upper %}{% filter replace('W', name) %}W{% endfilter %}{% endfilter %}",
      "{% macro r() %}{% filter replace('X', caller()) %}X{% endfilter %}{% endmacro %}"
      "{% call r() %}{{ v }}{% endcall %}",
      "{% filter indent(2, true) %}a: {{ v }}{% endfilter %}",
      "{% set n %}{{ 41 }}{% endset %}{{ n | int + 1 }}",
  };
  for (const auto& text : templates) {
    Marks marks;
    const std::string printed = render(text, marks.options());
    // Put back together it is what the template renders without the hooks,
    const std::string plain = render(text, {});
    EXPECT_EQ(marks.reveal(printed), plain) << text;
    // and no value is printed as the template's own text, changed or not.
    const std::string own = base::to_lower(Marks::own_text(printed));
    EXPECT_EQ(own.find("ada"), std::string::npos) << text << " -> " << printed;
    EXPECT_EQ(own.find("y: z"), std::string::npos) << text << " -> " << printed;
  }
  EXPECT_EQ(render(templates[0], {}), "HELLO ADA");
  EXPECT_EQ(render(templates[9], {}), "a greeting for ada\nfrom all of us here");
}

TEST(JinjaEnvironment, AFilterThatLeavesTheValuesAsTheyWereKeepsTheTemplatesOwnText) {
  Marks marks;
  Environment env(marks.options());
  auto render = [&](std::string_view text) {
    marks.values.clear();
    auto tpl = env.parse("t", text);
    if (!tpl) return "ERR " + tpl.error().display();
    auto out = tpl->render(Json{{"name", "ada"}, {"v", "x\ny: z"}});
    return out ? *out : "ERR " + out.error().display();
  };
  // Its own lines stay its own, each value a mark of its own.
  EXPECT_EQ(render("{% filter indent(2, true) %}a: {{ name }}\nb: c{% endfilter %}"), "  a: \x01" "0\x02\n  b: c");
  EXPECT_EQ(render("{% macro m() %}{{ caller() | indent(2) }}{% endmacro %}"
                   "{% call m() %}a: {{ name }}\nb: c{% endcall %}"),
            "a: \x01" "0\x02\n  b: c");
  EXPECT_EQ(render("{% filter replace('WHO', name) %}WHO says{% endfilter %}"), "\x01" "0\x02 says");
  EXPECT_EQ(render("{% filter upper %}a: b{% endfilter %}"), "A: B");
  // Nor does one that changes nothing, whatever its arguments hold.
  EXPECT_EQ(render("{% filter replace('WHO', v) %}a: {{ name }}{% endfilter %}"), "a: \x01" "0\x02");
  EXPECT_EQ(marks.values.size(), 1u);
  // One that indents a value's lines, or changes it, gives a value.
  EXPECT_EQ(render("{% filter indent(2, true) %}a: {{ v }}{% endfilter %}"), "\x01" "1\x02");
  EXPECT_EQ(marks.values.back(), "  a: x\n  y: z");
  EXPECT_EQ(render("{% filter upper %}a: {{ name }}{% endfilter %}"), "\x01" "1\x02");
  EXPECT_EQ(marks.values.back(), "A: ADA");
}

}  // namespace
}  // namespace nuvex::jinja
