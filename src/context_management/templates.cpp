#include "context_management/templates.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/utf8.hpp"
#include "jinja/environment.hpp"

namespace nuvex::context_management::templates {

std::optional<std::string_view> builtin_template(std::string_view name) {
  auto files = builtin_template_files();
  auto it = std::ranges::lower_bound(files, name, {}, &BuiltinTemplateFile::name);
  if (it == files.end() || it->name != name) return std::nullopt;
  return it->text;
}

jinja::Result<std::string> render(std::string_view text, const base::Json::object_t& context) {
  jinja::Environment env(jinja::Options{.trim_blocks = true, .lstrip_blocks = true});
  env.add_filter("code_fence", [](const base::Json& value, const jinja::Arguments&) -> base::Result<base::Json> {
    if (!value.is_string()) return base::fail(fmt::format("code_fence expects text, not {}", value.type_name()));
    return base::Json(code_fence(value.get_ref<const std::string&>()));
  });
  auto parsed = env.parse("template", text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto rendered = parsed->render(context);
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  // Trimmed in place: the compaction prompt holds the whole conversation.
  std::string& out = *rendered;
  const std::string_view kept = base::trim_white_space(out);
  const auto start = static_cast<std::size_t>(kept.data() - out.data());
  out.resize(start + kept.size());
  out.erase(0, start);
  return std::move(out);
}

std::string code_fence(std::string_view text) {
  std::size_t longest = 0, run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  const std::string fence(std::max<std::size_t>(3, longest + 1), '`');
  while (text.ends_with('\n')) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() + 2 * fence.size() + 2);
  out.append(fence).append("\n").append(text).append("\n").append(fence);
  return out;
}

}  // namespace nuvex::context_management::templates
