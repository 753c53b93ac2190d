#pragma once

// A loopback stand-in for the OSV query API: answers the n-th query with the
// n-th scripted reply (the last one again once the script runs out) and
// records every request.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "fakes/recording_server.hpp"

namespace nuvex::fakes {

struct OsvReply {
  int status = 200;
  std::string body = "{}";
};

struct OsvAdvisory {
  std::string id;
  std::optional<std::string> summary{};
};

// A page of the query API's answer.
inline OsvReply osv_page(const std::vector<OsvAdvisory>& vulns, std::optional<std::string> next_page_token = {}) {
  base::Json body = base::Json::object();
  base::Json list = base::Json::array();
  for (const auto& v : vulns) {
    base::Json item = base::Json::object();
    item["id"] = v.id;
    if (v.summary) item["summary"] = *v.summary;
    list.push_back(std::move(item));
  }
  body["vulns"] = std::move(list);
  if (next_page_token) body["next_page_token"] = *next_page_token;
  return {200, base::to_compact(body)};
}

class OsvServer {
 public:
  explicit OsvServer(std::vector<OsvReply> replies)
      : replies_(std::move(replies)),
        server_([this](const httplib::Request&, httplib::Response& res, const base::CancellationToken&) {
          const std::size_t n = next_++;
          const OsvReply& reply = replies_.at(std::min(n, replies_.size() - 1));
          res.status = reply.status;
          res.set_content(reply.body, "application/json");
        }) {}

  std::string endpoint() const { return server_.url("/v1/query"); }
  std::vector<SeenRequest> seen() { return server_.seen(); }

 private:
  std::vector<OsvReply> replies_;
  std::atomic<std::size_t> next_ = 0;
  RecordingServer server_;
};

}  // namespace nuvex::fakes
