#pragma once

// Loopback stand-ins for the Google services the Vertex AI provider talks
// to, all on one origin: the OAuth token endpoint ("/token"), which checks a
// service account's JWT assertion against the public half of a key made by
// `openssl genrsa` for the test; the Compute Engine metadata server's token
// path; the Resource Manager's organisation-policy call; and the Vertex AI
// model operations, answered from a script of replies.

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "fakes/recording_server.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::fakes {

inline constexpr const char* kGoogleJwtGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
inline constexpr const char* kGoogleScope = "https://www.googleapis.com/auth/cloud-platform";

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "text/event-stream";
};

class FakeGoogleCloud {
 public:
  static constexpr const char* kEmail = "agent@test-project.iam.gserviceaccount.com";

  FakeGoogleCloud()
      : server_([this](const httplib::Request& req, httplib::Response& res, const base::CancellationToken&) {
          handle(req, res);
        }) {
    run("openssl genrsa -out " + key_path().string() + " 2048");
    run("openssl rsa -in " + key_path().string() + " -pubout -out " + public_key_path().string());
  }

  std::string origin() const { return server_.origin(); }
  std::string host_port() const { return origin().substr(origin().find("://") + 3); }
  std::string token_uri() const { return origin() + "/token"; }
  std::vector<SeenRequest> seen() { return server_.seen(); }
  std::size_t count(std::string_view path_part) {
    std::size_t n = 0;
    for (const auto& r : server_.seen())
      if (r.path.find(path_part) != std::string::npos) ++n;
    return n;
  }

  std::filesystem::path key_path() const { return dir_.path() / "sa.pem"; }
  std::filesystem::path public_key_path() const { return dir_.path() / "sa.pub.pem"; }
  std::string private_key_pem() const { return read(key_path()); }

  // A service-account key file whose token endpoint is this fake.
  std::filesystem::path write_service_account_file(const std::string& name = "sa.json") const {
    base::Json file = {{"type", "service_account"},        {"project_id", "test-project"}, {"private_key_id", "k1"},
                       {"private_key", private_key_pem()}, {"client_email", kEmail},       {"client_id", "1234"},
                       {"token_uri", token_uri()}};
    return write(name, file.dump());
  }
  std::filesystem::path write_authorized_user_file(const std::string& name = "user.json") const {
    base::Json file = {{"type", "authorized_user"}, {"client_id", "cid"},       {"client_secret", "csecret"},
                       {"refresh_token", "rtoken"}, {"token_uri", token_uri()}, {"quota_project_id", "q"}};
    return write(name, file.dump());
  }
  std::filesystem::path write(const std::string& name, const std::string& text) const {
    auto path = dir_.path() / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Vertex replies in order; once the script is empty every request gets
  // `default_reply`.
  void script(std::vector<ScriptedReply> replies) {
    std::lock_guard lk(mu_);
    for (auto& r : replies) script_.push_back(std::move(r));
  }
  void set_default_reply(ScriptedReply reply) {
    std::lock_guard lk(mu_);
    default_reply_ = std::move(reply);
  }
  void set_org_policy(std::string body) {
    std::lock_guard lk(mu_);
    org_policy_ = std::move(body);
  }
  // Token replies ("expires_in" and friends), in place of the default one.
  void set_token_reply(int status, std::string body) {
    std::lock_guard lk(mu_);
    token_status_ = status;
    token_body_ = std::move(body);
  }
  void set_metadata_status(int status) {
    std::lock_guard lk(mu_);
    metadata_status_ = status;
  }
  // The access token the last accepted token request received.
  std::string issued_token() {
    std::lock_guard lk(mu_);
    return "ya29.token-" + std::to_string(tokens_issued_);
  }
  // Why the last refused assertion was refused.
  std::string last_refusal() {
    std::lock_guard lk(mu_);
    return last_refusal_;
  }

  // The checks a token endpoint makes of a JWT bearer assertion: RS256 over
  // the first two parts with this fake's key, the issuer and subject the
  // service account, the audience this endpoint, the scope, one hour.
  std::string check_assertion(const std::string& jwt) const {
    const auto first = jwt.find('.');
    const auto second = jwt.find('.', first + 1);
    if (first == std::string::npos || second == std::string::npos) return "not three parts";
    auto header = decode(jwt.substr(0, first));
    auto claims = decode(jwt.substr(first + 1, second - first - 1));
    auto signature = base::base64_decode(jwt.substr(second + 1), base::Base64Variant::url_safe_no_pad);
    if (!header || !claims || !signature) return "bad base64url";
    if (*header != base::Json{{"alg", "RS256"}, {"typ", "JWT"}}) return "header " + header->dump();
    if (!verify(jwt.substr(0, second), *signature)) return "signature does not verify";
    const auto& c = *claims;
    if (c.value("iss", "") != kEmail || c.value("sub", "") != kEmail) return "iss/sub";
    if (c.value("aud", "") != token_uri()) return "aud";
    if (c.value("scope", "") != kGoogleScope) return "scope";
    if (!c.contains("iat") || !c.contains("exp") || c["exp"].get<long long>() - c["iat"].get<long long>() != 3600)
      return "lifetime";
    std::vector<std::string> keys;
    for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it.key());
    if (keys != std::vector<std::string>{"iss", "sub", "scope", "aud", "iat", "exp"}) return "claim order";
    return "";
  }

 private:
  static void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
  }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::optional<base::Json> decode(const std::string& part) {
    auto bytes = base::base64_decode(part, base::Base64Variant::url_safe_no_pad);
    if (!bytes) return std::nullopt;
    auto json = base::Json::parse(*bytes, nullptr, false);
    if (json.is_discarded()) return std::nullopt;
    return json;
  }
  bool verify(const std::string& input, const std::string& signature) const {
    FILE* f = std::fopen(public_key_path().c_str(), "r");
    if (f == nullptr) return false;
    EVP_PKEY* key = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (key == nullptr) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                               reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
  }

  void issue_token(httplib::Response& res) {
    std::lock_guard lk(mu_);
    if (token_status_ != 0) {
      res.status = token_status_;
      res.set_content(token_body_, "application/json");
      return;
    }
    ++tokens_issued_;
    res.set_content(base::Json{{"access_token", "ya29.token-" + std::to_string(tokens_issued_)},
                               {"expires_in", 3600},
                               {"token_type", "Bearer"}}
                        .dump(),
                    "application/json");
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/token") {
      const std::string grant = req.get_param_value("grant_type");
      std::string refusal;
      if (grant == kGoogleJwtGrant) {
        refusal = check_assertion(req.get_param_value("assertion"));
        if (refusal.empty() && req.get_param_value("scope") != kGoogleScope) refusal = "form scope";
      } else if (grant == "refresh_token") {
        if (req.get_param_value("client_id") != "cid" || req.get_param_value("client_secret") != "csecret" ||
            req.get_param_value("refresh_token") != "rtoken")
          refusal = "refresh grant fields";
      } else {
        refusal = "grant_type " + grant;
      }
      if (!refusal.empty()) {
        std::lock_guard lk(mu_);
        last_refusal_ = refusal;
        res.status = 400;
        res.set_content(R"({"error":"invalid_grant"})", "application/json");
        return;
      }
      issue_token(res);
      return;
    }
    if (req.path == "/computeMetadata/v1/instance/service-accounts/default/token") {
      if (req.get_header_value("Metadata-Flavor") != "Google") {
        res.status = 403;
        return;
      }
      {
        std::lock_guard lk(mu_);
        if (metadata_status_ != 200) {
          res.status = metadata_status_;
          return;
        }
      }
      issue_token(res);
      return;
    }
    if (req.path.ends_with(":getEffectiveOrgPolicy")) {
      std::lock_guard lk(mu_);
      res.set_content(org_policy_, "application/json");
      return;
    }
    ScriptedReply reply;
    {
      std::lock_guard lk(mu_);
      if (!script_.empty()) {
        reply = std::move(script_.front());
        script_.pop_front();
      } else {
        reply = default_reply_;
      }
    }
    res.status = reply.status;
    res.set_content(reply.body, reply.content_type);
  }

  TempDir dir_{"nuvex-gcp"};
  std::mutex mu_;
  std::deque<ScriptedReply> script_;
  ScriptedReply default_reply_;
  std::string org_policy_ = "{}";
  int token_status_ = 0;
  std::string token_body_;
  int metadata_status_ = 200;
  int tokens_issued_ = 0;
  std::string last_refusal_;
  RecordingServer server_;
};

}  // namespace nuvex::fakes
