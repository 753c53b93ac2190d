#include <gtest/gtest.h>

#include "jinja/render_helpers.hpp"

namespace nuvex::jinja {
namespace {

using testing::render;

struct WsCase {
  std::string_view text;
  bool trim;
  bool lstrip;
  bool keep_newline;
  std::string_view expected;
};

TEST(JinjaWhitespace, ControlMatchesJinja) {
  const WsCase cases[] = {
      // Defaults: tags leave their lines; one trailing newline of the template goes.
      {"{% if true %}\nyes\n{% endif %}\n", false, false, false, "\nyes\n"},
      {"a\n", false, false, false, "a"},
      {"a\n\n", false, false, false, "a\n"},
      {"a\n", false, false, true, "a\n"},
      {"a\r\nb\rc", false, false, false, "a\nb\nc"},
      // trim_blocks: the first newline after a block or comment tag, never after {{ }}.
      {"{% if true %}\nyes\n{% endif %}\n", true, false, false, "yes\n"},
      {"{% if true %}\n\nx{% endif %}", true, false, false, "\nx"},
      {"{# c #}\nx", true, false, false, "x"},
      {"{{ 'a' }}\nb", true, false, false, "a\nb"},
      {"  {% if true %}\n  yes\n  {% endif %}\nend", true, false, false, "    yes\n  end"},
      {"{% for x in [1, 2] %}\n- {{ x }}\n{% endfor %}\n", true, false, false, "- 1\n- 2\n"},
      // lstrip_blocks: spaces and tabs from the line's start up to a block or comment tag.
      {"  {% if true %}\n  yes\n  {% endif %}\nend", false, true, false, "\n  yes\n\nend"},
      {"  {% if true %}\n  yes\n  {% endif %}\nend", true, true, false, "  yes\nend"},
      {"\t {% if true %}x{% endif %}", false, true, false, "x"},
      {"x {% if true %}y{% endif %}", false, true, false, "x y"},
      {"  {{ 'v' }}", false, true, false, "  v"},
      {"  {# c #}\nx", true, true, false, "x"},
      {"{% if true %}\n    {% if true %}z{% endif %}\n{% endif %}", true, true, false, "z"},
      {"{{ 'a' }}  {% if true %}b{% endif %}", false, true, false, "a  b"},
      // `+` turns the options off for one tag.
      {"  {%+ if true %}x{% endif %}", false, true, false, "  x"},
      {"{% if true +%}\nx{% endif %}", true, false, false, "\nx"},
      // `-` strips all white space, newlines included, on its side.
      {"a  {%- if true -%}  b  {%- endif -%}  c", false, false, false, "abc"},
      {"a \n {{- 'x' -}} \n b", false, false, false, "axb"},
      {"a \n{#- c -#}\n b", false, false, false, "ab"},
      {"a\n\n{%- if true %}b{% endif %}", false, false, false, "ab"},
      {"{% for x in [1, 2, 3] -%}\n  {{ x }}\n{%- endfor %}", false, false, false, "123"},
      // Raw blocks take the same markers; trim_blocks applies after endraw only.
      {"{%- raw -%}  x  {%- endraw -%}", false, false, false, "x"},
      {"{% raw %}\na{% endraw %}\nb", true, false, false, "\nab"},
      {"  {% raw %}x{% endraw %}", false, true, false, "x"},
  };
  for (const auto& c : cases) {
    Options o;
    o.trim_blocks = c.trim;
    o.lstrip_blocks = c.lstrip;
    o.keep_trailing_newline = c.keep_newline;
    EXPECT_EQ(render(c.text, "{}", o), c.expected)
        << "template: " << c.text << " trim=" << c.trim << " lstrip=" << c.lstrip << " keep=" << c.keep_newline;
  }
}

}  // namespace
}  // namespace nuvex::jinja
