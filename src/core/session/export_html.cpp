#include "core/session/export_html.hpp"

#include <array>
#include <utility>

#include "base/base64.hpp"
#include "core/session/html_export/assets.hpp"

namespace nuvex::session {

std::string fill_page_template(std::string_view page,
                               std::span<const std::pair<std::string_view, std::string_view>> slots) {
  std::size_t extra = 0;
  for (const auto& slot : slots) extra += slot.second.size();
  std::string out;
  out.reserve(page.size() + extra);
  std::size_t start = 0;
  for (std::size_t at = page.find("{{"); at != std::string_view::npos; at = page.find("{{", at + 1)) {
    for (const auto& [placeholder, text] : slots) {
      if (page.compare(at, placeholder.size(), placeholder) != 0) continue;
      out.append(page.substr(start, at - start));
      out.append(text);
      start = at + placeholder.size();
      at = start - 1;
      break;
    }
  }
  out.append(page.substr(start));
  return out;
}

base::Result<std::string> export_session_to_html(const Session& session) {
  const std::string json = NUVEX_TRY(write_session_compact(session));
  const std::string data = base::base64_encode(json);
  const std::array<std::pair<std::string_view, std::string_view>, 5> slots{{
      {"{{CSS}}", html_export::asset("style.css")},
      {"{{MARKED_JS}}", html_export::asset("marked.umd.js")},
      {"{{HIGHLIGHT_JS}}", html_export::asset("highlight.min.js")},
      {"{{JS}}", html_export::asset("script.js")},
      {"{{SESSION_DATA}}", data},
  }};
  return fill_page_template(html_export::asset("template.html"), slots);
}

}  // namespace nuvex::session
