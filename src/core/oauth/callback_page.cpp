#include "core/oauth/callback_page.hpp"

#include "jinja/text.hpp"

namespace nuvex::oauth {
namespace {

std::string_view template_text(std::string_view file) {
  for (const auto& entry : callback_page_files())
    if (entry.name == file) return entry.text;
  return {};  // unreachable: both files are embedded by the build
}

// The templates hold nothing but "{{ name }}" to fill in, so a plain
// replacement does; a full template engine would only add ways to fail.
std::string fill(std::string_view file, std::string_view name) {
  const std::string escaped = jinja::html_escape(name);
  return jinja::replace_all(template_text(file), "{{ name }}", escaped);
}

}  // namespace

std::string render_oauth_callback(std::string_view name) { return fill("oauth_callback.html", name); }

std::string render_oauth_callback_failure(std::string_view name) { return fill("oauth_callback_failed.html", name); }

}  // namespace nuvex::oauth
