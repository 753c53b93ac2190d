#include "cli/session/top_up_url.hpp"

#include "cli/session/output/message_render.hpp"
#include "cli/session/output/render_support.hpp"
#include "platform/browser.hpp"
#include "term/widgets.hpp"

namespace nuvex::cli {

namespace {
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}
}  // namespace

bool is_web_url(std::string_view url) {
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (starts_with_ignoring_case(url, scheme)) return url.size() > scheme.size() && url[scheme.size()] != '/';
  }
  return false;
}

void open_top_up_url(std::string_view url) {
  if (is_web_url(url) && platform::open_browser(url)) return;
  output::render_text("Could not open browser automatically. Visit the URL above.", term::Color::Yellow, true);
}

void maybe_open_credits_top_up_url(const conversation::Message& message, bool interactive,
                                   std::set<std::string>& offered) {
  if (!interactive || !output::stdout_is_terminal()) return;
  auto url = output::get_credits_top_up_url(message);
  if (!url) return;
  if (!offered.insert(*url).second) return;
  auto answer = term::confirm("Open the top-up URL in your browser?", false);
  if (!answer || !*answer) return;
  open_top_up_url(*url);
}

}  // namespace nuvex::cli
