#pragma once

// The Hugging Face OAuth endpoints on a loopback port: an authorize endpoint
// that redirects to the request's redirect_uri with a fresh code and the
// request's state, and a token endpoint that records each form body, checks
// the PKCE verifier against the challenge the code was issued for (a refresh
// grant gets "hf-refreshed-" and its refresh token), and answers as scripted
// (status, body, delay). Point HUGGINGFACE_OAUTH_HOST at
// `origin()`.
//
// Also: the lock that keeps tests of different processes off the fixed
// callback port at the same time, and a $BROWSER script that follows the
// authorize address (and so its redirect to the callback) as a browser would.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "fakes/recording_server.hpp"
#include "fakes/temp_dir.hpp"
#include "net/form_query.hpp"
#include "net/pkce.hpp"

namespace nuvex::fakes {

struct HuggingFaceOAuthScript {
  // How long the token endpoint takes before it answers.
  std::chrono::milliseconds token_delay{0};
  // Non-zero: the token endpoint answers this status with `failure_body`.
  int token_failure_status = 0;
  std::string failure_body = R"({"error":"invalid_grant"})";
  // The success body; "access_token" is filled in per code unless present
  // or left out on purpose.
  bool omit_access_token = false;
  base::Json token_body = {{"token_type", "bearer"}, {"refresh_token", "hf-refresh"}, {"expires_in", 3600}};
};

class HuggingFaceOAuthServer {
 public:
  explicit HuggingFaceOAuthServer(HuggingFaceOAuthScript script = {})
      : script_(std::move(script)),
        server_([this](const httplib::Request& req, httplib::Response& res, const base::CancellationToken& stopping) {
          handle(req, res, stopping);
        }) {}

  std::string origin() const { return server_.origin(); }

  // The decoded query of each authorize request, pairs in wire order.
  std::vector<std::vector<std::pair<std::string, std::string>>> authorize_queries() {
    std::vector<std::vector<std::pair<std::string, std::string>>> out;
    for (const auto& r : server_.seen())
      if (r.path == "/oauth/authorize") out.push_back(query_of(r.target));
    return out;
  }
  // Each token request's form body, pairs in wire order.
  std::vector<std::vector<std::pair<std::string, std::string>>> token_forms() {
    std::vector<std::vector<std::pair<std::string, std::string>>> out;
    for (const auto& r : server_.seen())
      if (r.path == "/oauth/token") out.push_back(net::parse_form_query(r.body));
    return out;
  }
  std::vector<SeenRequest> token_requests() {
    std::vector<SeenRequest> out;
    for (auto& r : server_.seen())
      if (r.path == "/oauth/token") out.push_back(std::move(r));
    return out;
  }

 private:
  static std::vector<std::pair<std::string, std::string>> query_of(const std::string& target) {
    const auto q = target.find('?');
    return q == std::string::npos ? std::vector<std::pair<std::string, std::string>>{}
                                  : net::parse_form_query(target.substr(q + 1));
  }
  static std::string value(const std::vector<std::pair<std::string, std::string>>& pairs, const std::string& key) {
    for (const auto& [k, v] : pairs)
      if (k == key) return v;
    return {};
  }

  void handle(const httplib::Request& req, httplib::Response& res, const base::CancellationToken& stopping) {
    if (req.path == "/oauth/authorize" && req.method == "GET") return authorize(req, res);
    if (req.path == "/oauth/token" && req.method == "POST") return token(req, res, stopping);
    res.status = 404;
  }

  void authorize(const httplib::Request& req, httplib::Response& res) {
    const auto query = query_of(req.target);
    std::string code;
    {
      std::lock_guard lk(mu_);
      code = "code-" + std::to_string(++codes_issued_);
      challenges_[code] = value(query, "code_challenge");
    }
    res.status = 302;
    res.set_header("Location", value(query, "redirect_uri") + "?code=" + net::form_encode(code) +
                                   "&state=" + net::form_encode(value(query, "state")));
  }

  void token(const httplib::Request& req, httplib::Response& res, const base::CancellationToken& stopping) {
    const auto until = std::chrono::steady_clock::now() + script_.token_delay;
    while (std::chrono::steady_clock::now() < until && !stopping.is_cancelled())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (script_.token_failure_status != 0) {
      res.status = script_.token_failure_status;
      res.set_content(script_.failure_body, "application/json");
      return;
    }
    const auto form = net::parse_form_query(req.body);
    if (value(form, "grant_type") == "refresh_token") {
      base::Json body = script_.token_body;
      if (!script_.omit_access_token) body["access_token"] = "hf-refreshed-" + value(form, "refresh_token");
      res.status = 200;
      res.set_content(body.dump(), "application/json");
      return;
    }
    std::string challenge;
    {
      std::lock_guard lk(mu_);
      auto it = challenges_.find(value(form, "code"));
      if (it == challenges_.end()) {
        res.status = 400;
        res.set_content(R"({"error":"invalid_grant","error_description":"unknown code"})", "application/json");
        return;
      }
      challenge = it->second;
      challenges_.erase(it);  // one use
    }
    if (net::pkce_code_challenge(value(form, "code_verifier")) != challenge) {
      res.status = 400;
      res.set_content(R"({"error":"invalid_grant","error_description":"PKCE verification failed"})",
                      "application/json");
      return;
    }
    base::Json body = script_.token_body;
    if (!body.contains("access_token") && !script_.omit_access_token)
      body["access_token"] = "hf-access-" + value(form, "code");
    res.status = 200;
    res.set_content(body.dump(), "application/json");
  }

  HuggingFaceOAuthScript script_;
  std::mutex mu_;
  int codes_issued_ = 0;
  std::map<std::string, std::string> challenges_;
  // Last, so it stops before what its handler uses goes.
  RecordingServer server_;
};

// Held by every test that binds the sign-in's fixed callback port, so tests
// running in parallel processes take turns.
class CallbackPortLock {
 public:
  CallbackPortLock()
      : fd_(::open("/tmp/nuvex-test-huggingface-callback-port.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~CallbackPortLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  CallbackPortLock(const CallbackPortLock&) = delete;
  CallbackPortLock& operator=(const CallbackPortLock&) = delete;

 private:
  int fd_;
};

// A $BROWSER that fetches the address it is given and follows redirects,
// which brings the authorize endpoint's redirect back to the callback.
inline std::filesystem::path write_following_browser(const std::filesystem::path& dir) {
  return write_script(dir / "follow-browser", "exec curl -s -L --noproxy '*' --max-time 30 -o /dev/null \"$1\"");
}

}  // namespace nuvex::fakes
