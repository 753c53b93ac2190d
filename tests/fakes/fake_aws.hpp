#pragma once

// A loopback stand-in for the AWS endpoints the cloud providers call: Bedrock
// Runtime (Converse and ConverseStream), the Bedrock mantle Responses route,
// SageMaker Runtime, the SSO portal and the security token service (a form
// POST to "/", routed by its Action). Every request signed with SigV4 is
// checked against the test's keys, region and the service its path belongs
// to (an AssumeRole call against the callers the test admits); a request that
// fails the check is answered 403 and its reason kept.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "aws/event_stream.hpp"
#include "aws/sigv4.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "fakes/recording_server.hpp"
#include "net/form_query.hpp"

namespace nuvex::fakes {

struct AwsKeys {
  std::string access_key_id = "AKIDFAKEEXAMPLE";
  std::string secret_access_key = "fake/secret+key";
  std::optional<std::string> session_token;
};

class FakeAws {
 public:
  struct Reply {
    int status = 200;
    std::string content_type = "application/json";
    // Written in these pieces, so a test can cut a stream where it likes.
    std::vector<std::string> chunks;
    std::vector<std::pair<std::string, std::string>> headers;
  };

  explicit FakeAws(std::string region = "us-east-1", AwsKeys keys = {})
      : region_(std::move(region)),
        keys_(std::move(keys)),
        server_([this](const httplib::Request& req, httplib::Response& res, const base::CancellationToken&) {
          answer(req, res);
        }) {}

  std::string origin() const { return server_.origin(); }
  std::vector<SeenRequest> seen() { return server_.seen(); }
  std::vector<std::string> signature_failures() {
    std::lock_guard lk(mu_);
    return failures_;
  }
  const AwsKeys& keys() const { return keys_; }

  // Replies by path suffix ("converse", "converse-stream", "invocations",
  // "responses", "credentials"), taken in order; the last one repeats.
  void reply(const std::string& route, Reply r) {
    std::lock_guard lk(mu_);
    replies_[route].push_back(std::move(r));
  }
  // Only `r` from now on for `route`.
  void set_reply(const std::string& route, Reply r) {
    std::lock_guard lk(mu_);
    replies_[route] = {std::move(r)};
  }
  // Answers `route` from the request itself, ahead of any queued reply.
  void respond(const std::string& route, std::function<Reply(const httplib::Request&)> responder) {
    std::lock_guard lk(mu_);
    responders_[route] = std::move(responder);
  }
  void expect_bearer(std::string token) { bearer_ = std::move(token); }
  // Keys AssumeRole may be signed with; the service's replies are queued
  // like any other, under "AssumeRole" and "AssumeRoleWithWebIdentity".
  void admit_sts_caller(AwsKeys caller) {
    std::lock_guard lk(mu_);
    sts_callers_.push_back(std::move(caller));
  }
  // The token service's answer of `action` handing out `keys` until `expiration`.
  static Reply sts_credentials(const std::string& action, const AwsKeys& keys, const std::string& expiration) {
    return Reply{200,
                 "text/xml",
                 {"<" + action + "Response xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">\n  <" + action +
                  "Result>\n    <Credentials>\n      <AccessKeyId>" + keys.access_key_id +
                  "</AccessKeyId>\n      <SecretAccessKey>" + keys.secret_access_key + "</SecretAccessKey>\n" +
                  "      <SessionToken>" + keys.session_token.value_or("") + "</SessionToken>\n      <Expiration>" +
                  expiration + "</Expiration>\n    </Credentials>\n  </" + action + "Result>\n  <ResponseMetadata>" +
                  "<RequestId>r-1</RequestId></ResponseMetadata>\n</" + action + "Response>\n"},
                 {}};
  }
  static Reply sts_error(int status, const std::string& code, const std::string& message) {
    return Reply{status,
                 "text/xml",
                 {"<ErrorResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><Error><Type>Sender</Type><Code>" +
                  code + "</Code><Message>" + message + "</Message></Error><RequestId>r-2</RequestId></ErrorResponse>"},
                 {}};
  }

  static std::string event(const std::string& type, const base::Json& payload) {
    return aws::event_stream::encode({{{":message-type", std::string("event")},
                                       {":event-type", type},
                                       {":content-type", std::string("application/json")}},
                                      payload.dump()});
  }
  static std::string exception(const std::string& type, const std::string& message) {
    return aws::event_stream::encode({{{":message-type", std::string("exception")},
                                       {":exception-type", type},
                                       {":content-type", std::string("application/json")}},
                                      base::Json{{"message", message}}.dump()});
  }
  static Reply frames(std::vector<std::string> chunks) {
    return Reply{200, "application/vnd.amazon.eventstream", std::move(chunks), {}};
  }
  static Reply json(const base::Json& body, int status = 200) { return Reply{status, "application/json", {body.dump()}, {}}; }
  static Reply aws_error(int status, const std::string& type, const std::string& message) {
    return Reply{status, "application/json", {base::Json{{"message", message}}.dump()}, {{"x-amzn-ErrorType", type}}};
  }
  // A whole text reply of one message: start, the text in one delta, stop
  // with `stop_reason`, and a metadata event with the usage.
  static std::vector<std::string> text_stream(const std::string& text, int input, int output,
                                              const std::string& stop_reason = "end_turn") {
    return {event("messageStart", {{"role", "assistant"}}),
            event("contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"text", text}}}}),
            event("contentBlockStop", {{"contentBlockIndex", 0}}),
            event("messageStop", {{"stopReason", stop_reason}}),
            event("metadata", {{"usage", {{"inputTokens", input}, {"outputTokens", output}, {"totalTokens", input + output}}},
                               {"metrics", {{"latencyMs", 1}}}})};
  }

 private:
  static bool is_sts(const httplib::Request& req) { return req.method == "POST" && req.path == "/"; }

  static std::string route_of(const httplib::Request& req) {
    if (is_sts(req))
      for (const auto& [name, value] : net::parse_form_query(req.body))
        if (name == "Action") return value;
    const auto slash = req.path.rfind('/');
    return slash == std::string::npos ? req.path : req.path.substr(slash + 1);
  }

  // The service a request is signed for.
  static std::string service_of(const httplib::Request& req) {
    if (is_sts(req)) return "sts";
    if (req.path.starts_with("/endpoints/")) return "sagemaker";
    return "bedrock";
  }

  // The admitted caller whose access key signed `req`, else the test's keys.
  AwsKeys signer_of(const httplib::Request& req) {
    std::lock_guard lk(mu_);
    for (const auto& caller : sts_callers_)
      if (req.get_header_value("Authorization").find("Credential=" + caller.access_key_id + "/") != std::string::npos)
        return caller;
    return keys_;
  }

  std::optional<std::string> check_signature(const httplib::Request& req) {
    const AwsKeys keys = is_sts(req) ? signer_of(req) : keys_;
    const std::string auth = req.get_header_value("Authorization");
    if (auth.starts_with("Bearer ")) {
      if (bearer_ && auth == "Bearer " + *bearer_) return std::nullopt;
      return "unexpected bearer token: " + auth;
    }
    auto field = [&](const std::string& name) -> std::string {
      const auto at = auth.find(name + "=");
      if (at == std::string::npos) return "";
      const auto start = at + name.size() + 1;
      return auth.substr(start, auth.find_first_of(", ", start) - start);
    };
    const std::string credential = field("Credential");
    const std::string date_time = req.get_header_value("X-Amz-Date");
    const std::string scope = date_time.substr(0, 8) + "/" + region_ + "/" + service_of(req) + "/aws4_request";
    if (credential != keys.access_key_id + "/" + scope) return "credential scope " + credential + " is not " + scope;
    if (req.get_header_value("X-Amz-Content-Sha256") != base::sha256_hex(req.body)) return "payload hash mismatch";
    if (keys.session_token && req.get_header_value("X-Amz-Security-Token") != *keys.session_token)
      return "session token missing";
    net::HttpRequest seen{.method = req.method, .url = "http://" + req.get_header_value("Host") + req.target, .body = req.body};
    std::string names = field("SignedHeaders");
    for (std::size_t start = 0; start <= names.size();) {
      const auto semi = names.find(';', start);
      const std::string name = names.substr(start, semi - start);
      if (!req.has_header(name)) return "signed header " + name + " was not sent";
      seen.headers.emplace_back(name, req.get_header_value(name));
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
    auto canonical = aws::canonical_request(seen, base::sha256_hex(req.body));
    if (!canonical) return canonical.error().message();
    const std::string to_sign =
        "AWS4-HMAC-SHA256\n" + date_time + "\n" + scope + "\n" + base::sha256_hex(canonical->text);
    const auto key = aws::signing_key(keys.secret_access_key, date_time.substr(0, 8), region_, service_of(req));
    const std::string expected = base::to_hex(aws::hmac_sha256(
        std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), to_sign));
    if (field("Signature") != expected) return "signature mismatch for canonical request:\n" + canonical->text;
    return std::nullopt;
  }

  void answer(const httplib::Request& req, httplib::Response& res) {
    const std::string route = route_of(req);
    // The SSO portal takes a bearer token, and a web identity is its own proof.
    if (route != "credentials" && route != "AssumeRoleWithWebIdentity") {
      if (auto failure = check_signature(req)) {
        std::lock_guard lk(mu_);
        failures_.push_back(*failure);
        res.status = 403;
        res.set_header("x-amzn-ErrorType", "InvalidSignatureException");
        res.set_content(base::Json{{"message", *failure}}.dump(), "application/json");
        return;
      }
    }
    Reply r;
    std::function<Reply(const httplib::Request&)> responder;
    {
      std::lock_guard lk(mu_);
      if (auto it = responders_.find(route); it != responders_.end()) responder = it->second;
    }
    if (responder) {
      r = responder(req);
    } else {
      std::lock_guard lk(mu_);
      auto& queue = replies_[route];
      if (queue.empty()) {
        res.status = 404;
        return;
      }
      r = queue.front();
      if (queue.size() > 1) queue.erase(queue.begin());
    }
    res.status = r.status;
    for (const auto& [n, v] : r.headers) res.set_header(n, v);
    auto chunks = std::make_shared<std::vector<std::string>>(std::move(r.chunks));
    res.set_chunked_content_provider(r.content_type, [chunks, i = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
      if (i < chunks->size()) {
        const auto& c = (*chunks)[i++];
        sink.write(c.data(), c.size());
      } else {
        sink.done();
      }
      return true;
    });
  }

  std::string region_;
  AwsKeys keys_;
  std::optional<std::string> bearer_;
  std::mutex mu_;
  std::vector<AwsKeys> sts_callers_;
  std::vector<std::string> failures_;
  std::map<std::string, std::vector<Reply>> replies_;
  std::map<std::string, std::function<Reply(const httplib::Request&)>> responders_;
  RecordingServer server_;
};

}  // namespace nuvex::fakes
