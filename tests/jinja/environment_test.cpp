#include <gtest/gtest.h>

#include <thread>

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
  EXPECT_EQ(render("{% macro m(v) %}<{{ v }}>{% endmacro %}{{ m(x) }} {{ m(x) ~ '' }}"), "<[X]> [<[X]>]");
  EXPECT_EQ(render("{% macro m() %}({{ caller() }}){% endmacro %}{% call m() %}c {{ x }}{% endcall %}"),
            "(c [X])");
  EXPECT_EQ(render("{% set s %}s {{ x }}{% endset %}{{ s }}"), "s [X]");
  EXPECT_EQ(render("{% extends 'base' %}{% block b %}{{ super() }} child{% endblock %}"), "base [X] child");
  EXPECT_EQ(render("{% filter upper %}f {{ x }}{% endfilter %}"), "F [X]");
  EXPECT_EQ(render("{{ no }}"), "ERR invalid operation: refused (in template \"t\", line 1)");
}

}  // namespace
}  // namespace nuvex::jinja
