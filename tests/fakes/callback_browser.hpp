#pragma once

// The browser of a loopback sign-in: installed as the opener, it reads
// `redirect_uri` and `state` from the authorize URL and calls the redirect
// back with a code and that state (or `state_override`), from a thread of
// its own, as a person's browser would after the vendor's page.

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "net/form_query.hpp"
#include "net/http_client.hpp"
#include "platform/browser.hpp"

namespace nuvex::fakes {

struct CallbackBrowser {
  std::string state_override;
  std::vector<std::string> urls;
  std::vector<std::thread> threads;

  CallbackBrowser() {
    platform::set_browser_opener([this](std::string_view url) -> base::Result<void> {
      urls.emplace_back(url);
      const auto pairs = net::parse_form_query(url.substr(url.find('?') + 1));
      std::string redirect, state;
      for (const auto& [k, v] : pairs) {
        if (k == "redirect_uri") redirect = v;
        if (k == "state") state = v;
      }
      if (!state_override.empty()) state = state_override;
      // The listener is bound to the IPv4 loopback address.
      if (auto at = redirect.find("localhost"); at != std::string::npos) redirect.replace(at, 9, "127.0.0.1");
      threads.emplace_back([target = redirect + "?" + net::form_query({{"code", "the-code"}, {"state", state}})] {
        using namespace std::chrono_literals;
        (void)net::HttpClient(net::HttpClientOptions{.proxy = ""}).send({.url = target, .timeout = 20s});
      });
      return {};
    });
  }
  CallbackBrowser(const CallbackBrowser&) = delete;
  CallbackBrowser& operator=(const CallbackBrowser&) = delete;
  ~CallbackBrowser() {
    for (auto& t : threads) t.join();
    platform::set_browser_opener({});
  }

  // The pairs of the n-th authorize URL opened.
  std::vector<std::pair<std::string, std::string>> authorize_pairs(std::size_t n = 0) const {
    return net::parse_form_query(urls.at(n).substr(urls.at(n).find('?') + 1));
  }
};

}  // namespace nuvex::fakes
