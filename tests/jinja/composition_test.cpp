// Templates built from other templates and from macros: macros and call
// blocks, imports, extends with blocks, the environment's held templates
// and the variables a template needs from its caller.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fakes/temp_dir.hpp"
#include "jinja/environment.hpp"
#include "render_helpers.hpp"

namespace nuvex::jinja {
namespace {

using base::Json;

Environment env_with(std::map<std::string, std::string, std::less<>> templates, Options options = {}) {
  Environment env(options);
  env.set_loader(std::make_shared<MemoryLoader>(std::move(templates)));
  return env;
}

std::string render_main(const Environment& env, const Json& ctx = Json::object()) {
  auto out = env.render("main", ctx);
  return out ? *out : "ERR " + out.error().display();
}

TEST(JinjaMacros, RenderTheirBodyWithArguments) {
  const testing::Case cases[] = {
      {"{% macro hi(name, punct='!') %}Hi {{ name }}{{ punct }}{% endmacro %}{{ hi('Ann') }} {{ hi('Bo', '?') }}", "{}",
       "Hi Ann! Hi Bo?"},
      {"{% macro hi(name, punct='!') %}{{ name }}{{ punct }}{% endmacro %}{{ hi(punct='.', name='x') }}", "{}", "x."},
      // A default may use the parameters before it.
      {"{% macro m(a, b=a ~ 'x') %}{{ b }}{% endmacro %}{{ m('q') }}", "{}", "qx"},
      // A missing argument is undefined: nothing in lenient mode.
      {"{% macro m(a) %}[{{ a }}]{% endmacro %}{{ m() }}", "{}", "[]"},
      // The context and the variables where it is called are visible; so are other macros.
      {"{% macro a() %}{{ b() }}{{ who }}{% endmacro %}{% macro b() %}B{% endmacro %}"
       "{% for who in ['1', '2'] %}{{ a() }}{% endfor %}",
       "{}", "B1B2"},
      {"{% macro m() %}{{ topic }}{% endmacro %}{{ m() | upper }}", R"({"topic": "garden"})", "GARDEN"},
      // Arguments do not leak out of the macro.
      {"{% macro m(x) %}{{ x }}{% endmacro %}{{ m(1) }}[{{ x }}]", "{}", "1[]"},
      {"{% macro item(n) %}{% if n > 0 %}{{ n }}{{ item(n - 1) }}{% endif %}{% endmacro %}{{ item(3) }}", "{}", "321"},
      {"{% macro list(items) %}<{% for i in items %}{{ caller(i) }}{% endfor %}>{% endmacro %}"
       "{% call(x) list([1, 2]) %}({{ x }}{{ sep }}){% endcall %}",
       R"({"sep": ";"})", "<(1;)(2;)>"},
      {"{% macro box() %}[{{ caller() }}]{% endmacro %}{% set v = 'in' %}{% call box() %}{{ v }}{% endcall %}", "{}",
       "[in]"},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::render(c.text, c.context), c.expected) << c.text;
}

TEST(JinjaMacros, RefuseBadCallsAndStayBounded) {
  const testing::Case cases[] = {
      {"{% macro m(a) %}{% endmacro %}{{ m(1, 2) }}", "{}",
       "ERR invalid operation: macro 'm' takes not more than 1 argument(s) (in template \"test\", line 1)"},
      {"{% macro m(a) %}{% endmacro %}{{ m(b=1) }}", "{}",
       "ERR invalid operation: macro 'm' takes no keyword argument 'b' (in template \"test\", line 1)"},
      {"{% macro m(a) %}{% endmacro %}{{ m(1, a=2) }}", "{}",
       "ERR invalid operation: macro 'm' got multiple values for argument 'a' (in template \"test\", line 1)"},
      {"{% macro m() %}{{ m() }}{% endmacro %}{{ m() }}", "{}",
       "ERR invalid operation: macros call each other too deeply (in template \"test\", line 1)"},
      {"{% macro m() %}{{ caller() }}{% endmacro %}{{ m() }}", "{}",
       "ERR undefined error: 'caller' is undefined (in template \"test\", line 1)"},
      {"{% macro m(a, a) %}{% endmacro %}", "{}",
       "ERR syntax error: duplicate argument 'a' (in template \"test\", line 1)"},
      {"{% macro m(a=1, b) %}{% endmacro %}", "{}",
       "ERR syntax error: non-default argument follows default argument (in template \"test\", line 1)"},
      {"{% call x %}{% endcall %}", "{}", "ERR syntax error: expected call (in template \"test\", line 1)"},
      {"{% macro m() %}", "{}",
       "ERR syntax error: unexpected end of template, expected 'endmacro' (in template \"test\", line 1)"},
      // A macro that doubles its text each level still meets the size bound.
      {"{% macro m(n, s) %}{% if n > 0 %}{{ m(n - 1, s ~ s) }}{% else %}{{ s }}{% endif %}{% endmacro %}"
       "{{ m(30, 'ab') | length }}",
       "{}", "ERR invalid operation: concatenated text too large: at most 16 MiB (in template \"test\", line 1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::render(c.text, c.context), c.expected) << c.text;
}

TEST(JinjaImport, BindsATemplatesMacrosAndVariables) {
  auto env = env_with({
      {"main",
       "{% import 'forms' as f %}{% from 'forms' import input, title as t, nothing %}"
       "{{ f.input('a') }}|{{ input('b') }}|{{ t }}|{{ f.title }}|{{ nothing }}|{{ f.missing }}"},
      {"forms",
       "ignored text{% set title = 'Forms' %}"
       "{% macro input(name) %}<{{ label(name) }}{{ user }}>{% endmacro %}"
       "{% macro label(n) %}{{ n | upper }}{% endmacro %}"},
  });
  // Imports go without the importer's context unless asked.
  EXPECT_EQ(render_main(env, {{"user", "U"}}), "<A>|<B>|Forms|Forms||");

  auto with_context = env_with({
      {"main",
       "{% import 'forms' as f with context %}{% from 'forms' import input with context %}"
       "{{ f.input('a') }}{{ input('b') }}"},
      {"forms", "{% macro input(name) %}<{{ name }}{{ user }}>{% endmacro %}"},
  });
  EXPECT_EQ(render_main(with_context, {{"user", "U"}}), "<aU><bU>");
}

TEST(JinjaImport, ErrorsNameWhereTheyHappen) {
  auto env = env_with({
      {"main", "\n{% import 'nope' as n %}"},
      {"strict", "{% from 'forms' import nothing %}{{ nothing }}"},
      {"forms", "{% macro m() %}{% endmacro %}"},
      {"bad", "{% import 'broken' as b %}"},
      {"broken", "\n{% if %}"},
  });
  EXPECT_EQ(render_main(env), "ERR template not found: template \"nope\" not found (in template \"main\", line 2)");
  auto bad = env.render("bad", Json::object());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "syntax error: unexpected end of statement block (in template \"broken\", line 2)");
  Environment strict = env;
  strict.set_options(Options{.undefined = UndefinedMode::Strict});
  auto out = strict.render("strict", Json::object());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(),
            "undefined error: the template \"forms\" does not export the requested name 'nothing' (in template "
            "\"strict\", line 1)");
}

TEST(JinjaExtends, BlocksOverrideAndSuperReachesTheParent) {
  auto env = env_with({
      {"base", "<{% block head %}H{% endblock %}|{% block body %}B{% endblock %}>"},
      {"middle", "{% extends 'base' %}{% block body %}M({{ super() }}){% endblock %}"},
      {"main",
       "before{% extends 'middle' %}dropped{% set x = 'X' %}"
       "{% block body %}C[{{ super() }}]{{ x }}{{ topic }}{% endblock %}{% block unused %}no{% endblock %}"},
      {"nested", "{% extends 'base' %}{% block head %}{% for i in [1, 2] %}{{ i }}{% endfor %}{% endblock %}"},
      // The child's blocks run once, where the parent places them.
      {"once", "{% extends 'base' %}{% block head %}{% if super() == 'H' %}{{ super() }}!{% endif %}{% endblock %}"},
      {"loop_a", "{% extends 'loop_b' %}"},
      {"loop_b", "{% extends 'loop_a' %}"},
      {"twice", "{% block a %}{% endblock %}{% block a %}{% endblock %}"},
      {"nosuper", "{% block a %}{{ super() }}{% endblock %}"},
      {"fails", "{% extends 'base' %}\n\n{% block body %}{{ 1 / 0 }}{% endblock %}"},
  });
  EXPECT_EQ(render_main(env, {{"topic", "T"}}), "before<H|C[M(B)]XT>");
  auto r = [&](std::string_view name) {
    auto out = env.render(name, Json::object());
    return out ? *out : "ERR " + out.error().display();
  };
  EXPECT_EQ(r("nested"), "<12|B>");
  EXPECT_EQ(r("once"), "<H!|B>");
  EXPECT_EQ(r("loop_a"), "ERR invalid operation: templates extend each other too deeply (in template \"loop_a\")");
  EXPECT_EQ(r("twice"), "ERR syntax error: block 'a' defined twice (in template \"twice\", line 1)");
  EXPECT_EQ(r("fails"), "ERR invalid operation: division by zero (in template \"fails\", line 3)");
  EXPECT_EQ(r("nosuper"),
            "ERR invalid operation: there is no parent block called 'a' (in template \"nosuper\", line 1)");
}

TEST(JinjaEnvironment, HoldsLoadedTemplatesAcrossALoaderSwap) {
  auto loader = std::make_shared<MemoryLoader>();
  loader->add("part", "P{{ n }}");
  loader->add("cond", "C");
  Environment env;
  env.set_loader(loader);
  ASSERT_TRUE(env.add_template("recipe", "{% include 'part' %}{% if show %}{% include 'cond' %}{% endif %}"));
  auto first = env.get_template("recipe");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first->render(Json::object()), "P");
  EXPECT_EQ(env.template_names(), (std::vector<std::string>{"part", "recipe"}));

  // Held templates are not read again; a template never reached cannot load any more.
  env.set_loader(std::make_shared<MemoryLoader>());
  env.set_options(Options{.undefined = UndefinedMode::Strict});
  auto tpl = env.get_template("recipe");
  ASSERT_TRUE(tpl);
  EXPECT_EQ(*tpl->render(Json{{"n", "1"}, {"show", false}}), "P1");
  auto strict = tpl->render(Json{{"show", false}});
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().display(), "undefined error: 'n' is undefined (in template \"part\", line 1)");
  auto missing = tpl->render(Json{{"n", "1"}, {"show", true}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "template not found: template \"cond\" not found (in template \"recipe\", line 1)");

  // add_template replaces what it holds; a syntax error holds nothing.
  ASSERT_TRUE(env.add_template("part", "Q"));
  EXPECT_EQ(*env.get_template("recipe")->render(Json{{"show", false}}), "Q");
  auto bad = env.add_template("other", "{% if %}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(env.template_names(), (std::vector<std::string>{"part", "recipe"}));

  // A copy starts with what was held and holds its own from then on.
  Environment copy = env;
  ASSERT_TRUE(copy.add_template("extra", "E"));
  EXPECT_EQ(env.template_names(), (std::vector<std::string>{"part", "recipe"}));
  EXPECT_EQ(copy.template_names(), (std::vector<std::string>{"extra", "part", "recipe"}));
}

// A loader that refuses a name: its error reaches the caller at the statement that asked.
class RefusingLoader : public Loader {
 public:
  Result<std::string> load(std::string_view name) const override {
    if (name == "ok") return std::string("{% macro m() %}M{% endmacro %}");
    return fail(ErrorKind::InvalidOperation, "template path must stay within the recipe directory");
  }
};

TEST(JinjaEnvironment, LoaderRefusalsNameTheStatement) {
  Environment env;
  env.set_loader(std::make_shared<RefusingLoader>());
  for (std::string_view text : {"\n{% include '../x' %}", "\n{% import '/etc/x' as x %}",
                                "\n{% from 'ok' import m %}{% extends 'up/../../x' %}"}) {
    auto tpl = env.parse("recipe", text);
    ASSERT_TRUE(tpl);
    auto out = tpl->render(Json::object());
    ASSERT_FALSE(out) << text;
    EXPECT_EQ(out.error().display(),
              "invalid operation: template path must stay within the recipe directory (in template \"recipe\", line 2)")
        << text;
  }
}

TEST(JinjaEnvironment, FileTemplatesAreReadOnce) {
  fakes::TempDir dir;
  auto write = [&](const char* text) { std::ofstream(dir.path() / "part.txt") << text; };
  write("one");
  Environment env;
  env.set_loader(std::make_shared<FileSystemLoader>(dir.path()));
  ASSERT_TRUE(env.add_template("recipe", "{% include 'part.txt' %}"));
  EXPECT_EQ(*env.get_template("recipe")->render(Json::object()), "one");
  write("two");
  EXPECT_EQ(*env.get_template("recipe")->render(Json::object()), "one");
}

TEST(JinjaAnalysis, ReportsUndeclaredVariablesAsDottedPaths) {
  struct Case {
    std::string_view text;
    std::set<std::string> expected;
  };
  const Case cases[] = {
      {"{{ topic }} {{ user.name }} {{ user.name.first }} {{ a['k'].b }} {{ c.d() }} {{ e | default(f) }}",
       {"topic", "user.name", "user.name.first", "a", "c", "e", "f"}},
      {"{% set x = y %}{{ x }}{% for i in items if i.ok %}{{ i.v }}{{ loop.index }}{{ z }}{% endfor %}{{ i }}",
       {"y", "items", "z", "i"}},
      {"{% macro m(a, b=dflt) %}{{ a }}{{ b }}{{ caller() }}{{ inside }}{% endmacro %}"
       "{% call(r) m(1) %}{{ r }}{{ q }}{% endcall %}{{ range(3) }}{{ namespace(a=1) }}",
       {"dflt", "inside", "q"}},
      {"{% import 'x' as f %}{% from 'y' import g as h %}{{ f.a }}{{ h() }}{% include name %}", {"name"}},
      {"{% extends base %}{% block b %}{{ super() }}{{ w }}{% endblock %}{% with k = v %}{{ k }}{% endwith %}",
       {"base", "w", "v"}},
      {"{% if flag %}{% set late = 1 %}{% endif %}{{ late }}{% set ns = namespace() %}{% set ns.n = 1 %}", {"flag"}},
  };
  Environment env;
  env.add_global("site", "s");
  for (const auto& c : cases) {
    auto tpl = env.parse("t", c.text);
    ASSERT_TRUE(tpl) << c.text << ": " << tpl.error().display();
    EXPECT_EQ(tpl->undeclared_variables(), c.expected) << c.text;
  }
  auto with_global = env.parse("t", "{{ site }}{{ other }}");
  EXPECT_EQ(with_global->undeclared_variables(), (std::set<std::string>{"other"}));
}

TEST(JinjaAnalysis, CoversEveryHeldTemplate) {
  auto env = env_with({{"part", "{{ inner.value }}"}, {"lib", "{% macro m() %}{{ lib_var }}{% endmacro %}"}});
  ASSERT_TRUE(env.add_template("recipe", "{% include 'part' %}{% import 'lib' as l %}{{ outer }}"));
  EXPECT_EQ(env.undeclared_variables(), (std::set<std::string>{"outer"}));
  ASSERT_TRUE(env.get_template("recipe")->render(Json{{"inner", {{"value", 1}}}}));
  EXPECT_EQ(env.undeclared_variables(), (std::set<std::string>{"inner.value", "lib_var", "outer"}));
}

}  // namespace
}  // namespace nuvex::jinja
