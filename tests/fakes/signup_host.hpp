#pragma once

// A model gateway's sign-up in miniature: the gateway's sign-up page sends
// the browser back to the caller's loopback callback with a one-time code,
// and its key exchange checks the code and that the verifier hashes to the
// challenge the page was given. A browser stand-in follows the URLs a flow
// opens, on a thread of its own as a real one would.

#include <httplib.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "fakes/free_port.hpp"
#include "fakes/loopback_server.hpp"
#include "net/http_client.hpp"
#include "net/loopback_server.hpp"
#include "platform/browser.hpp"

namespace nuvex::fakes {

// Computed apart from the code under test: RFC 7636's S256.
inline std::string s256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest),
                             base::Base64Variant::url_safe_no_pad);
}

inline std::string query_value(const std::string& url, const std::string& key) {
  const auto at = url.find(key + "=");
  if (at == std::string::npos) return {};
  const auto start = at + key.size() + 1;
  const auto end = url.find('&', start);
  std::string raw = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += raw[i];
    }
  }
  return out;
}

// The gateway: its sign-up page sends the browser back with a code, and its
// key exchange checks the code and that the verifier hashes to the challenge
// the page was given.
class FakeGateway {
 public:
  static constexpr const char* kCode = "one-time-code";

  std::mutex mu;
  std::string challenge_seen;
  std::vector<std::string> auth_queries;  // the keys of the sign-up page's query
  std::string exchange_path, exchange_body, x_title, referer, content_type;
  int reply_status = 200;
  std::string reply_body = R"({"key":"sk-gateway-key","user_id":"u1"})";

  fakes::LoopbackServer server{[this](httplib::Server& s, const base::CancellationToken&) {
    s.Get("/auth", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      for (const auto& [k, v] : req.params) auth_queries.push_back(k);
      challenge_seen = req.get_param_value("code_challenge");
      const std::string callback =
          req.has_param("callback_url") ? req.get_param_value("callback_url") : req.get_param_value("callback");
      res.set_redirect(callback + "?code=" + kCode);
    });
    const auto exchange = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      exchange_path = req.path;
      exchange_body = req.body;
      x_title = req.get_header_value("X-Title");
      referer = req.get_header_value("Referer");
      content_type = req.get_header_value("Content-Type");
      auto body = base::parse_json(req.body);
      if (!body || body->value("code", "") != kCode || s256(body->value("code_verifier", "")) != challenge_seen) {
        res.status = 403;
        res.set_content("invalid code verifier", "text/plain");
        return;
      }
      res.status = reply_status;
      res.set_content(reply_body, "application/json");
    };
    s.Post("/api/v1/auth/keys", exchange);
    s.Post("/api/api-keys/verify", exchange);
  }};
};

struct Visit {
  int status = 0;
  std::string content_type, body;
};

// A browser that follows what it is given on a thread of its own, as a real
// one would, visiting the callback with `first_queries` before it follows the
// sign-up page.
class FakeBrowser {
 public:
  std::vector<std::string> first_queries;
  std::function<std::string(std::string)> tamper = [](std::string url) { return url; };
  std::string fail_with;  // reported as the opener's failure; the URL is followed anyway

  ~FakeBrowser() {
    if (thread_.joinable()) thread_.join();
  }

  void install() {
    platform::set_browser_opener([this](std::string_view url) -> base::Result<void> {
      urls.emplace_back(url);
      thread_ = std::thread([this, u = std::string(url)] { browse(u); });
      if (!fail_with.empty()) return base::fail(fail_with);
      return {};
    });
  }

  void join() {
    if (thread_.joinable()) thread_.join();
  }

  std::vector<std::string> urls;
  std::vector<Visit> visits;  // read after join()

 private:
  // The callback server may not listen yet when the browser starts.
  static Visit get(const std::string& url) {
    net::HttpClient client;
    for (int i = 0; i < 2000; ++i) {
      auto r = client.send({.url = url, .timeout = std::chrono::seconds(30)});
      if (r) return {r->status, std::string(r->header("Content-Type").value_or("")), r->body};
      const auto* e = r.error().find<net::HttpError>();
      if (!e || !e->connect) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
  }

  void browse(const std::string& url) {
    const std::string callback =
        query_value(url, url.find("callback_url=") != std::string::npos ? "callback_url" : "callback");
    for (const auto& q : first_queries) visits.push_back(get(callback + "/?" + q));
    visits.push_back(get(tamper(url)));
  }

  std::thread thread_;
};

}  // namespace nuvex::fakes
