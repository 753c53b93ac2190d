#include <gtest/gtest.h>

#include "jinja/render_helpers.hpp"

namespace nuvex::jinja {
namespace {

using testing::Case;
using testing::render;

constexpr std::string_view kUsers = R"({"users": [
  {"name": "Cy", "age": 40, "active": true},
  {"name": "Ann", "age": 25, "active": false},
  {"name": "bob", "age": 31, "active": true}]})";

TEST(JinjaFilters, Strings) {
  const Case cases[] = {
      {"{{ 'hello wORLD'|title }}|{{ 'a-b(c'|title }}|{{ 'hELLO there'|capitalize }}", "{}",
       "Hello World|A-B(C|Hello there"},
      {"{{ 'Hi'|upper }}{{ 'Hi'|lower }}|{{ 'héllo'|upper }}", "{}", "HIhi|HÉLLO"},
      {"[{{ '  x \n'|trim }}]|{{ 'xxhixx'|trim('x') }}", "{}", "[x]|hi"},
      {"{{ 'aaa'|replace('a', 'b') }}|{{ 'aaa'|replace('a', 'b', 2) }}", "{}", "bbb|bba"},
      {"{{ 'héllo'|length }}|{{ [1, 2]|count }}|{{ {'a': 1}|length }}", "{}", "5|2|1"},
      {"{{ 'one two  three\nfour'|wordcount }}", "{}", "4"},
      {"{{ 'foo bar baz qux'|truncate(9) }}|{{ 'foo bar baz qux'|truncate(9, true) }}|{{ 'short'|truncate(3) }}", "{}",
       "foo...|foo ba...|short"},
      {"{{ 'foo bar baz qux'|truncate(11, false, '!', 0) }}", "{}", "foo bar!"},
      {"[{{ 'ab'|center(6) }}]|[{{ 'abc'|center(6) }}]|[{{ 'abc'|center(2) }}]", "{}", "[  ab  ]|[ abc  ]|[abc]"},
      {"{{ 'a\nb\n\nc'|indent(2) }}", "{}", "a\n  b\n\n  c"},
      {"{{ 'a\nb\n\nc'|indent(2, true) }}|{{ 'a\nb'|indent('> ', first=true) }}", "{}", "  a\n  b\n\n  c|> a\n> b"},
      {"{{ 'a\n\nb\n'|indent(2, blank=true) }}", "{}", "a\n  \n  b\n  "},
      {"{{ '%s is %d'|format('x', 3) }}|{{ '%.2f'|format(3.14159) }}|{{ '%05d|%-4s|'|format(42, 'a') }}", "{}",
       "x is 3|3.14|00042|a   |"},
      {"{{ '%(n)s!'|format(n='hi') }}|{{ '%x %o %e'|format(255, 8, 12345.678) }}", "{}", "hi!|ff 10 1.234568e+04"},
      {"{{ '%+d|%-+5d|% d|%+.1f|%#x|%5s|%.2s'|format(3, 3, 3, 1.25, 255, 'ab', 'xyz') }}", "{}",
       "+3|+3   | 3|+1.2|0xff|   ab|xy"},
      {"{{ '%.1s|%3s'|format('éa', 'é') }}", "{}", "é|  é"},
      {R"({{ '<a href="x">&'|e }}|{{ "'"|escape }}|{{ '<b>'|safe }})", "{}",
       "&lt;a href=&#34;x&#34;&gt;&amp;|&#39;|<b>"},
      {"{{ '<p>Hello   <b>World</b></p><!-- c --> &amp; more'|striptags }}", "{}", "Hello World & more"},
      {"{{ 'aaa bbb ccc'|wordwrap(7) }}|{{ 'abcdefgh'|wordwrap(3, wrapstring='/') }}", "{}", "aaa bbb\nccc|abc/def/gh"},
      {"{{ 'a b/c?&'|urlencode }}|{{ {'a': 'x y', 'b': 1}|urlencode }}", "{}", "a%20b/c%3F%26|a=x+y&b=1"},
      {"{{ 42|string ~ 'x' }}|{{ [1]|string }}", "{}", "42x|[1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.text, c.context), c.expected) << "template: " << c.text;
}

TEST(JinjaFilters, Numbers) {
  const Case cases[] = {
      {"{{ '42'|int + 1 }}|{{ '3.7'|int }}|{{ 3.9|int }}|{{ ' 1_000 '|int }}|{{ true|int }}", "{}", "43|3|3|1000|1"},
      {"{{ 'x'|int }}|{{ 'x'|int(5) }}|{{ '0x1A'|int(base=16) }}|{{ none|int }}", "{}", "0|5|26|0"},
      {"{{ 1e300|int }}|{{ -1e300|int }}|{{ '1e30'|int }}", "{}",
       "9223372036854775807|-9223372036854775808|9223372036854775807"},
      {"{{ '1.5'|float }}|{{ 'a'|float }}|{{ 2|float }}|{{ 'a'|float(1) }}", "{}", "1.5|0.0|2.0|1"},
      {"{{ -3|abs }}|{{ -2.5|abs }}", "{}", "3|2.5"},
      {"{{ 2.5|round }}|{{ 3.5|round }}|{{ 2.567|round(2) }}|{{ 42|round }}", "{}", "2.0|4.0|2.57|42"},
      {"{{ 2.1|round(method='ceil') }}|{{ 2.9|round(0, 'floor') }}|{{ 1.55|round(1, 'floor') }}", "{}", "3.0|2.0|1.5"},
      {"{{ [1, 2, 3]|sum }}|{{ [1.5, 2]|sum }}|{{ [1]|sum(start=10) }}", "{}", "6|3.5|11"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.text, c.context), c.expected) << "template: " << c.text;
}

TEST(JinjaFilters, Sequences) {
  const Case cases[] = {
      {"{{ [1, 2, 3]|join(', ') }}|{{ 'abc'|join('-') }}|{{ [1, 2]|join }}", "{}", "1, 2, 3|a-b-c|12"},
      {"{{ users|join(', ', attribute='name') }}", kUsers, "Cy, Ann, bob"},
      {"{{ [1, 2, 3]|first }}|{{ 'abc'|last }}|[{{ []|first }}]|{{ {'k': 1}|first }}", "{}", "1|c|[]|k"},
      {"{{ 'ab'|list }}|{{ {'x': 1}|list }}|{{ [1]|list }}", "{}", "['a', 'b']|['x']|[1]"},
      {"{{ [3, 1, 2]|sort }}|{{ [3, 1, 2]|sort(reverse=true) }}|{{ ['b', 'a', 'C']|sort }}", "{}",
       "[1, 2, 3]|[3, 2, 1]|['a', 'b', 'C']"},
      {"{{ ['b', 'a', 'C']|sort(case_sensitive=true) }}|{{ [2, 1.5, true]|sort }}", "{}",
       "['C', 'a', 'b']|[True, 1.5, 2]"},
      {"{{ users|sort(attribute='age')|map(attribute='name')|join(',') }}", kUsers, "Ann,bob,Cy"},
      {"{{ users|sort(attribute='name')|map(attribute='name')|join(',') }}", kUsers, "Ann,bob,Cy"},
      {"{{ ['a', 'A', 'b', 'a']|unique|list }}|{{ ['a', 'A']|unique(true)|list }}", "{}", "['a', 'b']|['a', 'A']"},
      {"{{ [1, 2, 3]|reverse|list }}|{{ 'abc'|reverse }}", "{}", "[3, 2, 1]|cba"},
      {"{{ ['a', 'b']|map('upper')|join }}|{{ ['a,b', 'c']|map('replace', ',', ';')|join(' ') }}", "{}", "AB|a;b c"},
      {"{{ users|map(attribute='missing', default='?')|join }}", kUsers, "???"},
      {"{{ [1, 2, 3, 4]|select('odd')|list }}|{{ [1, 2, 3, 4]|reject('odd')|list }}|{{ [0, 1, '', 2]|select|list }}",
       "{}", "[1, 3]|[2, 4]|[1, 2]"},
      {"{{ [1, 5, 10]|select('gt', 3)|list }}|{{ [1, 5, 10]|select('divisibleby', 5)|list }}", "{}", "[5, 10]|[5, 10]"},
      {"{{ users|selectattr('active')|map(attribute='name')|join(',') }}", kUsers, "Cy,bob"},
      {"{{ users|rejectattr('age', 'lt', 30)|map(attribute='name')|join(',') }}", kUsers, "Cy,bob"},
      {"{{ users|selectattr('name', 'equalto', 'Ann')|map(attribute='age')|first }}", kUsers, "25"},
      {"{% for k, v in {'b': 1, 'a': 2}|dictsort %}{{ k }}{{ v }}{% endfor %}|"
       "{% for k, v in {'b': 1, 'a': 2}|dictsort(by='value') %}{{ k }}{% endfor %}|"
       "{% for k, v in {'b': 1, 'A': 2}|dictsort(reverse=true) %}{{ k }}{% endfor %}",
       "{}", "a2b1|ba|bA"},
      {"{% for k, v in {'x': 1, 'y': [2]}|items %}{{ k }}={{ v }};{% endfor %}", "{}", "x=1;y=[2];"},
      {"{{ [1, 2, 3, 4, 5]|batch(2)|list }}|{{ [1, 2, 3]|batch(2, 0)|list }}", "{}",
       "[[1, 2], [3, 4], [5]]|[[1, 2], [3, 0]]"},
      {"{{ [1, 2, 3, 4, 5, 6, 7]|slice(3)|list }}|{{ [1, 2, 3, 4]|slice(3, 'x')|list }}", "{}",
       "[[1, 2, 3], [4, 5], [6, 7]]|[[1, 2], [3, 'x'], [4, 'x']]"},
      {"{{ users|sum(attribute='age') }}", kUsers, "96"},
      {"{{ [3, 1, 2]|min }}|{{ ['b', 'A', 'c']|max }}|{{ (users|max(attribute='age')).name }}|[{{ []|min }}]", kUsers,
       "1|c|Cy|[]"},
      {"{{ ['B', 'a']|min(case_sensitive=true) }}", "{}", "B"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.text, c.context), c.expected) << "template: " << c.text;
}

TEST(JinjaFilters, DefaultAndJson) {
  const Case cases[] = {
      {"{{ missing|default('x') }}|[{{ ''|default('x') }}]|{{ ''|default('x', true) }}|{{ none|d('x') }}", "{}",
       "x|[]|x|None"},
      {"{{ 0|default('x', boolean=true) }}|[{{ missing|default }}]", "{}", "x|[]"},
      {"{{ {'b': 1, 'a': [1, 'x<'], 'c': none}|tojson }}", "{}", R"({"a": [1, "x\u003c"], "b": 1, "c": null})"},
      {"{{ {'a': 1, 'b': [1], 'e': []}|tojson(2) }}", "{}", "{\n  \"a\": 1,\n  \"b\": [\n    1\n  ],\n  \"e\": []\n}"},
      {"{{ 'é&\\'\\n'|tojson }}|{{ 1.0|tojson }}|{{ true|tojson }}", "{}", R"("\u00e9\u0026\u0027\n"|1.0|true)"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.text, c.context), c.expected) << "template: " << c.text;
}

TEST(JinjaTests, BuiltinTests) {
  const Case cases[] = {
      {"{{ 1 is odd }}{{ 2 is even }}{{ 9 is divisibleby 3 }}{{ 9 is divisibleby(4) }}", "{}", "TrueTrueTrueFalse"},
      {"{{ none is none }}{{ 1 is not none }}{{ x is defined }}{{ y is undefined }}{{ y is defined }}",
       R"({"x": null})", "TrueTrueTrueTrueFalse"},
      {"{{ 1 is number }}{{ 1.0 is float }}{{ 1 is integer }}{{ true is integer }}{{ 1.0 is integer }}", "{}",
       "TrueTrueTrueFalseFalse"},
      {"{{ true is boolean }}{{ 1 is boolean }}{{ true is true }}{{ 1 is true }}{{ false is false }}", "{}",
       "TrueFalseTrueFalseTrue"},
      {"{{ 'a' is string }}{{ {} is mapping }}{{ [] is mapping }}{{ [] is iterable }}{{ 'x' is sequence }}"
       "{{ 1 is iterable }}",
       "{}", "TrueTrueFalseTrueTrueFalse"},
      {"{{ 3 is gt 2 }}{{ 3 is eq 3 }}{{ 3 is ne 3 }}{{ 2 is le 2 }}{{ 1 is lt(0) }}{{ 3 is ge 4 }}{{ 3 is == 3 }}",
       "{}", "TrueTrueFalseTrueFalseFalseTrue"},
      {"{{ 2 is in [1, 2] }}{{ 'b' is in 'abc' }}{{ 5 is in [1] }}", "{}", "TrueTrueFalse"},
      {"{{ 'abc' is lower }}{{ 'ABC' is upper }}{{ 'aBc' is lower }}{{ '1' is upper }}", "{}", "TrueTrueFalseFalse"},
      {"{{ none is sameas none }}{{ 1 is sameas true }}{{ 'upper' is filter }}{{ 'odd' is test }}{{ 'nah' is filter }}",
       "{}", "TrueFalseTrueTrueFalse"},
      {"{% if x is defined and x is not none and x > 1 %}yes{% endif %}", R"({"x": 2})", "yes"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.text, c.context), c.expected) << "template: " << c.text;
}

}  // namespace
}  // namespace nuvex::jinja
