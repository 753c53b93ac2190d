#include "cli/session/top_up_url.hpp"

#include "cli/session/output/message_render.hpp"
#include "cli/session/output/render_support.hpp"
#include "net/sign_in_address.hpp"
#include "platform/browser.hpp"
#include "term/widgets.hpp"

namespace nuvex::cli {

bool is_web_url(std::string_view url) {
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  return platform::is_web_url(url) && net::is_sign_in_address(url);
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
