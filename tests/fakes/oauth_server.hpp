#pragma once

// A loopback OAuth authorization server that is also the protected
// resource's metadata host: protected-resource and authorization-server
// metadata, dynamic registration, an authorize endpoint that redirects as
// scripted, and a token endpoint that checks PKCE and the resource and
// issues tokens with scripted lifetimes, scopes and failures. Every request
// is recorded (RecordingServer).

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "fakes/recording_server.hpp"
#include "net/form_query.hpp"
#include "net/pkce.hpp"

namespace nuvex::fakes {

struct OAuthServerScript {
  std::string resource_path = "/mcp";              // the resource is origin + this
  std::optional<std::string> resource_override{};  // what the metadata claims instead
  std::string issuer_path{};                       // the issuer is origin + this
  std::optional<std::string> issuer_override{};
  // Addresses the documents name in place of the fake's own.
  std::optional<std::string> authorization_server_override{};
  std::optional<std::string> authorization_endpoint_override{};
  std::optional<std::string> token_endpoint_override{};
  std::optional<std::string> registration_endpoint_override{};
  bool resource_metadata_at_root_only = false;
  bool openid_only = false;  // no RFC 8414 document, only OpenID discovery
  bool registration = true;
  bool announce_iss = false;
  bool send_iss = true;  // when announced
  std::optional<std::string> wrong_iss{};
  bool client_id_metadata_document_supported = false;
  std::vector<std::string> scopes_supported{};

  enum class Authorize { ToCallback, Elsewhere, Error };
  Authorize authorize = Authorize::ToCallback;
  std::string elsewhere = "http://127.0.0.1:9/elsewhere";
  std::string error = "access_denied";
  std::optional<std::string> error_description{};

  // expires_in of each token issued in turn; after them 3600.
  std::deque<std::uint64_t> lifetimes{};
  // The scope granted; unset: the one requested at authorization.
  std::optional<std::string> granted_scope{};
  bool omit_scope_on_refresh = false;
  // HTTP statuses for the next token requests, answered with
  // {"error":"invalid_grant"}; 0 passes.
  std::deque<int> token_failures{};
  // How long a refresh grant takes to answer, so concurrent callers meet it
  // under way.
  std::chrono::milliseconds refresh_delay{0};
};

class OAuthServer {
 public:
  explicit OAuthServer(OAuthServerScript script = {})
      : script_(std::move(script)),
        server_([this](const httplib::Request& req, httplib::Response& res, const base::CancellationToken&) {
          handle(req, res);
        }) {}

  std::string origin() const { return server_.origin(); }
  std::string resource() const { return origin() + script_.resource_path; }
  std::string issuer() const { return origin() + script_.issuer_path; }
  std::vector<SeenRequest> seen() { return server_.seen(); }
  std::vector<SeenRequest> seen(const std::string& path) {
    std::vector<SeenRequest> out;
    for (auto& r : server_.seen())
      if (r.path == path) out.push_back(std::move(r));
    return out;
  }
  // How many refresh grants reached the token endpoint.
  std::size_t refresh_requests() {
    std::size_t n = 0;
    for (const auto& form : token_forms()) n += form.count("grant_type") && form.at("grant_type") == "refresh_token";
    return n;
  }
  // The form of each token request, decoded.
  std::vector<std::map<std::string, std::string>> token_forms() {
    std::vector<std::map<std::string, std::string>> out;
    for (const auto& r : seen("/token")) {
      std::map<std::string, std::string> form;
      for (auto& [k, v] : net::parse_form_query(r.body)) form.emplace(k, v);
      out.push_back(std::move(form));
    }
    return out;
  }

 private:
  struct Grant {
    std::string client_id, redirect_uri, challenge, resource, scope;
  };

  static void json(httplib::Response& res, int status, const base::Json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    const std::string prm = "/.well-known/oauth-protected-resource";
    const std::string as_path = script_.openid_only ? "/.well-known/openid-configuration" + script_.issuer_path
                                                    : "/.well-known/oauth-authorization-server" + script_.issuer_path;
    if (req.path == (script_.resource_metadata_at_root_only ? prm : prm + script_.resource_path)) {
      base::Json doc = {{"resource", script_.resource_override.value_or(resource())},
                        {"authorization_servers", {script_.authorization_server_override.value_or(issuer())}}};
      if (!script_.scopes_supported.empty()) doc["scopes_supported"] = script_.scopes_supported;
      return json(res, 200, doc);
    }
    if (req.path == as_path) {
      base::Json doc = {
          {"issuer", script_.issuer_override.value_or(issuer())},
          {"authorization_endpoint", script_.authorization_endpoint_override.value_or(origin() + "/authorize")},
          {"token_endpoint", script_.token_endpoint_override.value_or(origin() + "/token")},
          {"response_types_supported", {"code"}},
          {"code_challenge_methods_supported", {"S256"}}};
      if (script_.registration)
        doc["registration_endpoint"] = script_.registration_endpoint_override.value_or(origin() + "/register");
      if (script_.announce_iss) doc["authorization_response_iss_parameter_supported"] = true;
      if (script_.client_id_metadata_document_supported) doc["client_id_metadata_document_supported"] = true;
      return json(res, 200, doc);
    }
    if (req.path == "/register" && req.method == "POST" && script_.registration) return register_client(req, res);
    if (req.path == "/authorize" && req.method == "GET") return authorize(req, res);
    if (req.path == "/token" && req.method == "POST") return token(req, res);
    json(res, 404, {{"error", "not_found"}});
  }

  void register_client(const httplib::Request& req, httplib::Response& res) {
    auto body = base::Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("redirect_uris"))
      return json(res, 400, {{"error", "invalid_client_metadata"}});
    std::lock_guard lk(mu_);
    const std::string id = "client-" + std::to_string(++clients_);
    return json(res, 201, {{"client_id", id}, {"client_name", body.value("client_name", "")}});
  }

  std::string param(const httplib::Request& req, const char* name) const {
    return req.has_param(name) ? req.get_param_value(name) : std::string();
  }

  void authorize(const httplib::Request& req, httplib::Response& res) {
    const std::string redirect = param(req, "redirect_uri");
    const std::string state = param(req, "state");
    std::string location;
    const auto add = [&](const std::string& k, const std::string& v) {
      location +=
          (location.find('?') == std::string::npos ? "?" : "&") + net::form_encode(k) + "=" + net::form_encode(v);
    };
    if (script_.authorize == OAuthServerScript::Authorize::Elsewhere) {
      location = script_.elsewhere;
    } else {
      location = redirect;
      if (script_.authorize == OAuthServerScript::Authorize::Error) {
        add("error", script_.error);
        if (script_.error_description) add("error_description", *script_.error_description);
      } else {
        std::lock_guard lk(mu_);
        const std::string code = "code-" + std::to_string(++codes_issued_);
        codes_[code] = {param(req, "client_id"), redirect, param(req, "code_challenge"), param(req, "resource"),
                        param(req, "scope")};
        add("code", code);
      }
      add("state", state);
      if (script_.announce_iss && script_.send_iss) add("iss", script_.wrong_iss.value_or(issuer()));
    }
    res.status = 302;
    res.set_header("Location", location);
  }

  void token(const httplib::Request& req, httplib::Response& res) {
    std::map<std::string, std::string> form;
    for (auto& [k, v] : net::parse_form_query(req.body)) form.emplace(k, v);
    if (form["grant_type"] == "refresh_token" && script_.refresh_delay.count() > 0)
      std::this_thread::sleep_for(script_.refresh_delay);
    std::lock_guard lk(mu_);
    if (!script_.token_failures.empty()) {
      const int status = script_.token_failures.front();
      script_.token_failures.pop_front();
      if (status != 0) return json(res, status, {{"error", "invalid_grant"}, {"error_description", "scripted"}});
    }
    Grant grant;
    bool refresh = false;
    if (form["grant_type"] == "authorization_code") {
      auto it = codes_.find(form["code"]);
      if (it == codes_.end())
        return json(res, 400, {{"error", "invalid_grant"}, {"error_description", "unknown code"}});
      grant = it->second;
      codes_.erase(it);  // one use
      if (net::pkce_code_challenge(form["code_verifier"]) != grant.challenge)
        return json(res, 400, {{"error", "invalid_grant"}, {"error_description", "PKCE verification failed"}});
      if (form["redirect_uri"] != grant.redirect_uri)
        return json(res, 400, {{"error", "invalid_grant"}, {"error_description", "redirect_uri differs"}});
    } else if (form["grant_type"] == "refresh_token") {
      auto it = refresh_tokens_.find(form["refresh_token"]);
      if (it == refresh_tokens_.end()) return json(res, 400, {{"error", "invalid_grant"}});
      grant = it->second;
      refresh = true;
    } else {
      return json(res, 400, {{"error", "unsupported_grant_type"}});
    }
    if (form["client_id"] != grant.client_id) return json(res, 401, {{"error", "invalid_client"}});
    if (form["resource"] != grant.resource) return json(res, 400, {{"error", "invalid_target"}});
    const std::uint64_t lifetime = script_.lifetimes.empty() ? 3600 : script_.lifetimes.front();
    if (!script_.lifetimes.empty()) script_.lifetimes.pop_front();
    const std::string n = std::to_string(++tokens_issued_);
    base::Json body = {{"access_token", "access-" + n},
                       {"token_type", "Bearer"},
                       {"expires_in", lifetime},
                       {"refresh_token", "refresh-" + n}};
    const std::string scope = script_.granted_scope.value_or(grant.scope);
    if (!(refresh && script_.omit_scope_on_refresh) && !scope.empty()) body["scope"] = scope;
    refresh_tokens_["refresh-" + n] = grant;
    json(res, 200, body);
  }

  OAuthServerScript script_;
  std::mutex mu_;
  int clients_ = 0, codes_issued_ = 0, tokens_issued_ = 0;
  std::map<std::string, Grant> codes_;
  std::map<std::string, Grant> refresh_tokens_;
  RecordingServer server_;
};

}  // namespace nuvex::fakes
