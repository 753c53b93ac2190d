#pragma once

// A loopback stand-in for a subscription vendor's authorization server: an
// OpenID discovery document, a JSON Web Key Set and a token endpoint whose
// answers are scripted one request at a time (a status and a body each; with
// none left it answers 500), and any other path scripted the same way
// (`answer_at`). Every request is recorded.

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "base/json.hpp"
#include "fakes/recording_server.hpp"

namespace nuvex::fakes {

class SubscriptionAuthServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };

  SubscriptionAuthServer()
      : server_([this](const httplib::Request& req, httplib::Response& res, const base::CancellationToken&) {
          std::lock_guard lk(mu_);
          if (req.path == "/.well-known/openid-configuration") {
            if (discovery_status_ != 200) {
              res.status = discovery_status_;
              return;
            }
            const std::string jwks = jwks_uri_.empty() ? origin_ + "/jwks" : jwks_uri_;
            res.set_content(base::Json{{"issuer", origin_}, {"jwks_uri", jwks}}.dump(), "application/json");
          } else if (req.path == "/jwks") {
            res.set_content(base::Json{{"keys", keys_}}.dump(), "application/json");
          } else if (req.path == "/oauth/token" || req.path == token_path_) {
            Answer answer{500, R"({"error":"server_error"})"};
            if (!answers_.empty()) {
              answer = std::move(answers_.front());
              answers_.pop_front();
            }
            res.status = answer.status;
            res.set_content(answer.body, "application/json");
          } else if (auto it = scripted_.find(req.path); it != scripted_.end()) {
            Answer answer{500, R"({"error":"server_error"})"};
            if (!it->second.empty()) {
              answer = std::move(it->second.front());
              it->second.pop_front();
            }
            res.status = answer.status;
            res.set_content(answer.body, "application/json");
          } else {
            res.status = 404;
          }
        }) {
    origin_ = server_.origin();
    keys_ = base::Json::array();
  }

  std::string origin() const { return origin_; }
  RecordingServer& recorder() { return server_; }

  void set_keys(base::Json keys) {
    std::lock_guard lk(mu_);
    keys_ = std::move(keys);
  }
  // What the discovery document names in place of its own key set.
  void set_jwks_uri(std::string uri) {
    std::lock_guard lk(mu_);
    jwks_uri_ = std::move(uri);
  }
  void set_discovery_status(int status) {
    std::lock_guard lk(mu_);
    discovery_status_ = status;
  }
  void set_token_path(std::string path) {
    std::lock_guard lk(mu_);
    token_path_ = std::move(path);
  }
  void answer(int status, std::string body) {
    std::lock_guard lk(mu_);
    answers_.push_back({status, std::move(body)});
  }
  void answer_at(std::string path, int status, std::string body) {
    std::lock_guard lk(mu_);
    scripted_[std::move(path)].push_back({status, std::move(body)});
  }
  // A successful token answer.
  void tokens(base::Json body) { answer(200, body.dump()); }

  // The latest request for `path`; an empty one when there was none.
  SeenRequest last(std::string_view path) {
    SeenRequest out;
    for (auto& r : server_.seen())
      if (r.path == path) out = std::move(r);
    return out;
  }

  std::size_t count(std::string_view path) {
    std::size_t n = 0;
    for (const auto& r : server_.seen()) n += r.path == path;
    return n;
  }

 private:
  std::mutex mu_;
  std::string origin_;
  base::Json keys_;
  int discovery_status_ = 200;
  std::string token_path_ = "/oauth/token";
  std::string jwks_uri_;
  std::deque<Answer> answers_;
  std::map<std::string, std::deque<Answer>, std::less<>> scripted_;
  RecordingServer server_;
};

}  // namespace nuvex::fakes
