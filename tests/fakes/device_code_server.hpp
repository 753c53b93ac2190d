#pragma once

// A code host's device-code sign-in on a loopback port: the device
// authorization endpoint answers as scripted, and each poll of the token
// endpoint takes the next scripted answer (the last one repeats). Every
// request is recorded with the instant it arrived, so a test can see the
// bodies, the headers and the spacing of the polls.

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "fakes/loopback_server.hpp"
#include "fakes/recording_server.hpp"

namespace nuvex::fakes {

enum class PollAnswer {
  Pending,       // 400 {"error":"authorization_pending"}
  SlowDown,      // 400 {"error":"slow_down"}
  Token,         // 200 with `DeviceCodeScript::token`
  AccessDenied,  // 400 {"error":"access_denied"}
  ExpiredToken,  // 400 {"error":"expired_token"}
  BadGateway,    // 502 with an HTML page
  Empty,         // 200 {}
  Hang,          // no answer until the server stops
};

struct DeviceCodeScript {
  std::string device_path = "/login/device/code";
  std::string token_path = "/login/oauth/access_token";
  int device_status = 200;
  // Sent as is; "verification_uri" is filled in with the server's own
  // "/device" page when left out.
  base::Json device_answer = {{"device_code", "dev-code-1"}, {"user_code", "WDJB-MJHT"}, {"interval", 1},
                              {"expires_in", 900}};
  std::vector<PollAnswer> polls = {PollAnswer::Pending, PollAnswer::Token};
  base::Json token = {{"access_token", "gho_device_token"}, {"token_type", "bearer"}, {"scope", "read:user"}};
};

inline constexpr const char* kBadGatewayPage = "<html><body><h1>502 Bad Gateway</h1></body></html>";

class DeviceCodeServer {
 public:
  explicit DeviceCodeServer(DeviceCodeScript script = {})
      : script_(std::move(script)),
        server_([this](const httplib::Request& req, httplib::Response& res, const base::CancellationToken& stopping) {
          handle(req, res, stopping);
        }) {}

  std::string origin() const { return server_.origin(); }
  std::string url(std::string_view path) const { return server_.url(path); }
  std::string device_url() const { return url(script_.device_path); }
  std::string token_url() const { return url(script_.token_path); }

  std::vector<SeenRequest> device_requests() { return requests_to(script_.device_path); }
  std::vector<SeenRequest> polls() { return requests_to(script_.token_path); }
  // When each request to the token endpoint arrived, in order.
  std::vector<std::chrono::steady_clock::time_point> poll_times() {
    std::lock_guard lk(mu_);
    return poll_times_;
  }
  std::chrono::steady_clock::time_point device_time() {
    std::lock_guard lk(mu_);
    return device_time_;
  }

 private:
  std::vector<SeenRequest> requests_to(const std::string& path) {
    std::vector<SeenRequest> out;
    for (auto& r : server_.seen())
      if (r.path == path) out.push_back(std::move(r));
    return out;
  }

  static void json(httplib::Response& res, int status, const base::Json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  }

  void handle(const httplib::Request& req, httplib::Response& res, const base::CancellationToken& stopping) {
    if (req.path == script_.device_path) {
      {
        std::lock_guard lk(mu_);
        device_time_ = std::chrono::steady_clock::now();
      }
      base::Json answer = script_.device_answer;
      if (answer.is_object() && !answer.contains("verification_uri")) answer["verification_uri"] = url("/device");
      return json(res, script_.device_status, answer);
    }
    if (req.path != script_.token_path) return json(res, 404, {{"error", "not_found"}});
    PollAnswer answer;
    {
      std::lock_guard lk(mu_);
      poll_times_.push_back(std::chrono::steady_clock::now());
      answer = script_.polls.empty() ? PollAnswer::Pending
                                     : script_.polls[std::min(served_++, script_.polls.size() - 1)];
    }
    switch (answer) {
      case PollAnswer::Pending: return json(res, 400, {{"error", "authorization_pending"}});
      case PollAnswer::SlowDown: return json(res, 400, {{"error", "slow_down"}});
      case PollAnswer::Token: return json(res, 200, script_.token);
      case PollAnswer::AccessDenied:
        return json(res, 400, {{"error", "access_denied"}, {"error_description", "The user denied the request"}});
      case PollAnswer::ExpiredToken: return json(res, 400, {{"error", "expired_token"}});
      case PollAnswer::BadGateway:
        res.status = 502;
        res.set_content(kBadGatewayPage, "text/html");
        return;
      case PollAnswer::Empty: return json(res, 200, base::Json::object());
      case PollAnswer::Hang:
        stopping.wait();
        return json(res, 503, {{"error", "stopping"}});
    }
  }

  DeviceCodeScript script_;
  std::mutex mu_;
  std::size_t served_ = 0;
  std::vector<std::chrono::steady_clock::time_point> poll_times_;
  std::chrono::steady_clock::time_point device_time_{};
  // Last, so the server stops before what its handlers use goes.
  RecordingServer server_;
};

}  // namespace nuvex::fakes
