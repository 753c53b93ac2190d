#include <gtest/gtest.h>

#include "jinja/render_helpers.hpp"

namespace nuvex::jinja {
namespace {

using testing::Case;
using testing::render;

void run_table(std::initializer_list<Case> cases, Options options = {}) {
  for (const auto& c : cases) EXPECT_EQ(render(c.text, c.context, options), c.expected) << "template: " << c.text;
}

TEST(JinjaExpressions, LiteralsPrintAsPythonDoes) {
  run_table({
      {"{{ 42 }}|{{ -7 }}|{{ 1_000 }}", "{}", "42|-7|1000"},
      {"{{ 1.0 }}|{{ 0.1 }}|{{ 2.50 }}|{{ -0.0 }}", "{}", "1.0|0.1|2.5|-0.0"},
      {"{{ 1e100 }}|{{ 1e16 }}|{{ 1e15 }}|{{ 1.5e-7 }}|{{ 0.0001 }}|{{ 0.00001 }}", "{}",
       "1e+100|1e+16|1000000000000000.0|1.5e-07|0.0001|1e-05"},
      {"{{ 0.1 + 0.2 }}", "{}", "0.30000000000000004"},
      {"{{ none }}|{{ None }}|{{ true }}|{{ False }}", "{}", "None|None|True|False"},
      {"{{ [1, 'a', none, true, 1.5, [2]] }}", "{}", "[1, 'a', None, True, 1.5, [2]]"},
      {"{{ {'k': 'v', 'n': [1], 'e': {}} }}", "{}", "{'k': 'v', 'n': [1], 'e': {}}"},
      {R"({{ ["it's", 'say "hi"', 'a\nb\\'] }})", "{}", R"(["it's", 'say "hi"', 'a\nb\\'])"},
      {R"({{ 'tab\there' }}|{{ "q\"q" }}|{{ '\u00e9\x41' }})", "{}", "tab\there|q\"q|\u00e9A"},
      {"{{ 'con' \"cat\" }}", "{}", "concat"},
      {"{{ v }}|{{ f }}|{{ n }}|{{ l }}", R"({"v": "text", "f": 3.0, "n": null, "l": [1.25, "x"]})",
       "text|3.0|None|[1.25, 'x']"},
  });
}

TEST(JinjaExpressions, Arithmetic) {
  run_table({
      {"{{ 1 + 2 * 3 }}|{{ (1 + 2) * 3 }}|{{ 2 ** 3 ** 2 }}", "{}", "7|9|64"},
      {"{{ 7 / 2 }}|{{ 4 / 2 }}|{{ 7 // 2 }}|{{ -7 // 2 }}|{{ 7.5 // 2 }}", "{}", "3.5|2.0|3|-4|3.0"},
      {"{{ 7 % 3 }}|{{ -7 % 3 }}|{{ 7 % -3 }}|{{ 5.5 % 2 }}", "{}", "1|2|-2|1.5"},
      {"{{ 2 ** 10 }}|{{ 2 ** -1 }}|{{ 2 ** 0.5 > 1.41 }}", "{}", "1024|0.5|True"},
      {"{{ 9223372036854775807 + 1 }}|{{ -(-9223372036854775807 - 1) }}|{{ (-9223372036854775807 - 1)|abs }}", "{}",
       "9.223372036854776e+18|9.223372036854776e+18|9.223372036854776e+18"},
      {"{{ 'ab' * 3 }}|{{ 2 * [0] }}|{{ [1, 2] + [3] }}|{{ 'a' + 'b' }}", "{}", "ababab|[0, 0]|[1, 2, 3]|ab"},
      {"{{ 'a' ~ 1 ~ none ~ 1.5 }}", "{}", "a1None1.5"},
      {"{{ -x }}|{{ +x }}|{{ -x|abs }}", R"({"x": 3})", "-3|3|3"},
      {"{{ '%s-%03d' % ('a', 7) }}|{{ '%s!' % 'hi' }}|{{ '%(n)s' % {'n': 1} }}", "{}", "a-007|hi!|1"},
  });
}

TEST(JinjaExpressions, ComparisonsAndLogic) {
  run_table({
      {"{{ 1 < 2 < 3 }}|{{ 3 > 2 > 2 }}|{{ 1 == 1.0 }}|{{ 'a' != 'b' }}|{{ 'abc' < 'abd' }}", "{}",
       "True|False|True|True|True"},
      {"{{ [1, 2] < [1, 3] }}|{{ 2 >= 2 }}|{{ none == none }}", "{}", "True|True|True"},
      {"{{ 'a' in 'cat' }}|{{ 2 not in [1, 3] }}|{{ 'k' in {'k': 1} }}|{{ 1 in [1.0] }}", "{}", "True|True|True|True"},
      {"{{ 0 or 'x' }}|{{ 1 and 'y' }}|{{ '' or [] }}|{{ not 0 }}|{{ not 'a' }}", "{}", "x|y|[]|True|False"},
      {"{{ false and undefined_thing.attr }}|{{ true or undefined_thing.attr }}", "{}", "False|True"},
      {"{{ 'y' if x else 'n' }}|{{ 'y' if not x else 'n' }}|[{{ 'y' if not x }}]", R"({"x": 1})", "y|n|[]"},
      {"{{ 'a' if x == 1 else 'b' if x == 2 else 'c' }}", R"({"x": 2})", "b"},
  });
}

TEST(JinjaExpressions, AttributesItemsAndSlices) {
  const char* ctx = R"({"user": {"name": "Ann", "tags": ["a", "b", "c"], "items": 3}, "key": "name"})";
  run_table({
      {"{{ user.name }}|{{ user['name'] }}|{{ user[key] }}", ctx, "Ann|Ann|Ann"},
      {"{{ user.tags[0] }}|{{ user.tags.1 }}|{{ user.tags[-1] }}|{{ user['tags'][-3] }}", ctx, "a|b|c|a"},
      {"[{{ user.missing }}]|[{{ user.tags[10] }}]|[{{ user.tags[-4] }}]", ctx, "[]|[]|[]"},
      {"{{ user.tags[1:] }}|{{ user.tags[:-1] }}|{{ user.tags[::-1] }}|{{ user.tags[::2] }}|{{ user.tags[5:] }}", ctx,
       "['b', 'c']|['a', 'b']|['c', 'b', 'a']|['a', 'c']|[]"},
      {"{{ 'hello'[1:4] }}|{{ 'hello'[-1] }}|{{ 'héllo'[1] }}|{{ 'héllo'[::-1] }}", ctx, "ell|o|é|olléh"},
      {"{{ [1, 2, 3][1::9223372036854775807] }}|{{ range(1, 9223372036854775807, 9223372036854775806)|list }}", ctx,
       "[2]|[1]"},
      {"{{ user.items }}", ctx, "3"},
  });
}

TEST(JinjaExpressions, MethodsAndFunctions) {
  run_table({
      {"{% for k, v in d.items() %}{{ k }}={{ v }};{% endfor %}", R"({"d": {"b": 1, "a": 2}})", "b=1;a=2;"},
      {"{{ d.keys()|list }}|{{ d.values()|list }}|{{ d.get('a') }}|{{ d.get('z', 'dflt') }}|{{ d.get('z') }}",
       R"({"d": {"b": 1, "a": 2}})", "['b', 'a']|[1, 2]|2|dflt|None"},
      {"{{ 'a,b,,c'.split(',') }}|{{ ' a  b '.split() }}|{{ 'a-b-c'.split('-', 1) }}", "{}",
       "['a', 'b', '', 'c']|['a', 'b']|['a', 'b-c']"},
      {"{{ ' x '.strip() }}|{{ 'xxhixx'.strip('x') }}|{{ ' x '.lstrip() }}.|{{ 'Hi'.upper() }}{{ 'Hi'.lower() }}", "{}",
       "x|hi|x .|HIhi"},
      {"{{ 'abc'.startswith('a') }}|{{ 'abc'.endswith(('x', 'c')) }}|{{ 'aXa'.replace('a', 'b') }}", "{}",
       "True|True|bXb"},
      {"{{ '{} and {}'.format(1, 'two') }}|{{ '{0}{0}{n}'.format('x', n=1) }}|{{ ', '.join(['a', 'b']) }}", "{}",
       "1 and two|xx1|a, b"},
      {"{{ range(3)|list }}|{% for i in range(1, 10, 3) %}{{ i }}{% endfor %}|{{ range(3, 0, -1)|list }}", "{}",
       "[0, 1, 2]|147|[3, 2, 1]"},
      {"{{ dict(a=1, b='x') }}", "{}", "{'a': 1, 'b': 'x'}"},
  });
}

TEST(JinjaStatements, IfElifElse) {
  const char* text = "{% if x > 2 %}big{% elif x == 2 %}two{% elif x %}small{% else %}zero{% endif %}";
  run_table({
      {text, R"({"x": 5})", "big"},
      {text, R"({"x": 2})", "two"},
      {text, R"({"x": 1})", "small"},
      {text, R"({"x": 0})", "zero"},
      {"{% if '' or [] or {} or 0 or 0.0 or none %}t{% else %}f{% endif %}", "{}", "f"},
      {"{% if [0] and 'x' and {'a': 0} and -1 %}t{% endif %}", "{}", "t"},
  });
}

TEST(JinjaStatements, ForLoops) {
  run_table({
      {"{% for x in 'abc' %}{{ loop.index }}{{ loop.index0 }}{{ loop.revindex }}{{ loop.revindex0 }}"
       "{{ loop.first }}{{ loop.last }}{{ loop.length }}|{% endfor %}",
       "{}", "1032TrueFalse3|2121FalseFalse3|3210FalseTrue3|"},
      {"{% for x in [1, 2, 3] %}{{ loop.previtem|default('-') }}{{ x }}{{ loop.nextitem|default('-') }} {% endfor %}",
       "{}", "-12 123 23- "},
      {"{% for x in range(4) %}{{ loop.cycle('a', 'b', 'c') }}{% endfor %}", "{}", "abca"},
      {"{% for x in [1, 1, 2, 2, 1] %}{% if loop.changed(x) %}{{ x }}{% endif %}{% endfor %}", "{}", "121"},
      {"{% for a in [1] %}{% for b in [1] %}{{ loop.depth }}{{ loop.depth0 }}{% endfor %}{{ loop.depth }}{% endfor %}",
       "{}", "211"},
      {"{% for x in [] %}x{% else %}empty{% endfor %}|{% for x in [1] %}x{% else %}empty{% endfor %}", "{}", "empty|x"},
      {"{% for x in range(10) if x is odd %}{{ x }}{{ loop.length }}{{ loop.last }},{% endfor %}", "{}",
       "15False,35False,55False,75False,95True,"},
      {"{% for x in [1, 2] if x > 5 %}{{ x }}{% else %}none{% endfor %}", "{}", "none"},
      {"{% for k in {'b': 1, 'a': 2} %}{{ k }}{% endfor %}", "{}", "ba"},
      {"{% for a, b in [[1, 2], (3, 4)] %}{{ a }}{{ b }}{% endfor %}|{% for (a, b) in [['x', 'y']] %}{{ b }}{% endfor "
       "%}",
       "{}", "1234|y"},
      {"{% for x in xs %}{% for y in x.ys %}{{ x.n }}{{ y }}{% endfor %}{% endfor %}",
       R"({"xs": [{"n": "a", "ys": [1, 2]}, {"n": "b", "ys": []}, {"n": "c", "ys": [3]}]})", "a1a2c3"},
      {"{% for x in [1, 2] %}{{ x }}{% endfor %}{{ x }}", R"({"x": "outer"})", "12outer"},
  });
}

// A list is walked where it lies: rebinding its name or the namespace member
// it came from inside the body changes neither the items nor the loop object.
TEST(JinjaStatements, ForWalksAListThatTheBodyRebinds) {
  const Case cases[] = {
      {"{% for x in xs %}{% set xs = [9] %}{{ loop.previtem|default('-') }}{{ x }}{{ loop.nextitem|default('-') }}"
       "{{ loop.length }}{{ loop.revindex }} {% endfor %}{{ xs|length }}",
       R"({"xs": [1, 2, 3]})", "-1233 12332 23-31 3"},
      {"{% set ns = namespace(items=['a', 'b']) %}{% for x in ns.items %}{% set ns.items = [] %}{{ x }}"
       "{{ loop.nextitem|default('.') }}{{ ns.items|length }} {% endfor %}",
       "{}", "ab0 b.0 "},
      {"{% for row in rows %}{% for x in row %}{{ loop.depth }}{{ x }}{{ loop.last }} {% endfor %}|{% endfor %}",
       R"({"rows": [[1, 2], []]})", "21False 22True ||"},
      {"{% for x in xs if x > 1 %}{{ x }}{{ loop.length }}{% else %}none{% endfor %}"
       "{% for x in [] %}{% else %}empty{% endfor %}",
       R"({"xs": [1, 2, 3]})", "2232empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.text, c.context), c.expected) << "template: " << c.text;
}

TEST(JinjaStatements, SetScopingFollowsJinja) {
  run_table({
      {"{% set x = 1 %}{% for i in [1, 2] %}{% set x = i %}{{ x }}{% endfor %}{{ x }}", "{}", "121"},
      {"{% if true %}{% set y = 5 %}{% endif %}{{ y }}", "{}", "5"},
      {"{% set ns = namespace(count=0, seen=[]) %}{% for i in [1, 2, 3] %}{% set ns.count = ns.count + i %}"
       "{% endfor %}{{ ns.count }}",
       "{}", "6"},
      {"{% set b %}Hi {{ name }}{% endset %}[{{ b }}]|{% set c | upper | trim %} hi {% endset %}[{{ c }}]",
       R"({"name": "World"})", "[Hi World]|[HI]"},
      {"{% set a, b = 1, 2 %}{{ a }}{{ b }}|{% set a = a + 10 %}{{ a }}", "{}", "12|11"},
      {"{% set name = 'local' %}{{ name }}", R"({"name": "ctx"})", "local"},
      {"{% with a = 2, b = 3 %}{{ a * b }}{% endwith %}[{{ a }}]", "{}", "6[]"},
      {"{% set items = [1, 2] %}{% for x in items %}{% set items = [] %}{{ x }}{% endfor %}{{ items|length }}", "{}",
       "122"},
  });
}

TEST(JinjaStatements, RawCommentsAndFilterBlocks) {
  run_table({
      {"{% raw %}{{ x }}{% if %}{% endraw %}", "{}", "{{ x }}{% if %}"},
      {"a{# a comment {{ x }} #}b{#\nmulti\nline\n#}c", "{}", "abc"},
      {"{% filter upper %}abc {{ x }}{% endfilter %}", R"({"x": "d"})", "ABC D"},
      {"{% filter replace('a', 'o') | upper %}banana{% endfilter %}", "{}", "BONONO"},
  });
}

// The shape of the built-in system prompt: nested conditions, loops over
// records and optional fields, with the registry's whitespace options.
TEST(JinjaStatements, SystemPromptShape) {
  const char* text = R"(You are an agent.
{% if moim_system_prompt_block is defined %}
{{ moim_system_prompt_block }}
{% endif %}
{% if include_extensions and not code_execution_mode %}
# Extensions
{% if extensions is defined and extensions|length > 0 %}
{% for extension in extensions %}
## {{ extension.name }}
{% if extension.has_resources %}
{{ extension.name }} supports resources.
{% endif %}
{% if extension.instructions %}
### Instructions
{{ extension.instructions }}
{% endif %}
{% endfor %}
{% else %}
No extensions are defined.
{% endif %}
{% endif %}
# Response Guidelines
)";
  Options options;
  options.trim_blocks = true;
  options.lstrip_blocks = true;
  const char* ctx = R"({"include_extensions": true, "code_execution_mode": false, "extensions": [
      {"name": "dev", "has_resources": true, "instructions": "Use tools."},
      {"name": "web", "has_resources": false, "instructions": ""}]})";
  EXPECT_EQ(render(text, ctx, options),
            "You are an agent.\n# Extensions\n## dev\ndev supports resources.\n### Instructions\nUse tools.\n## web\n"
            "# Response Guidelines");
  EXPECT_EQ(render(text, R"({"include_extensions": true, "moim_system_prompt_block": "MOIM"})", options),
            "You are an agent.\nMOIM\n# Extensions\nNo extensions are defined.\n# Response Guidelines");
}

}  // namespace
}  // namespace nuvex::jinja
