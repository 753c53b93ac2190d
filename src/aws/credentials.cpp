#include "aws/credentials.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <charconv>
#include <filesystem>

#include "aws/endpoint.hpp"
#include "aws/sts.hpp"
#include "base/ascii.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/sha256.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "aws/sigv4.hpp"
#include "net/loopback_host.hpp"

namespace nuvex::aws {

namespace {

constexpr std::string_view kDefaultImdsEndpoint = "http://169.254.169.254";
constexpr std::string_view kDefaultImdsIpv6Endpoint = "http://[fd00:ec2::254]";
constexpr std::string_view kDefaultContainerHost = "http://169.254.170.2";
constexpr std::chrono::seconds kSsoTimeout{30};

// The metadata services are asked unless switched off; the container's only
// where the container names its endpoint.
bool metadata_allowed(const Environment& env) { return !env.is_false("NUVEX_AWS_INSTANCE_METADATA"); }
bool instance_metadata_allowed(const Environment& env) {
  return metadata_allowed(env) && !env.is_true("AWS_EC2_METADATA_DISABLED");
}
bool container_configured(const Environment& env) {
  return env.get("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI") || env.get("AWS_CONTAINER_CREDENTIALS_FULL_URI");
}

std::optional<std::string> text_member(const base::Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

base::Result<std::optional<Clock::time_point>> expiration_member(const base::Json& object, std::string_view key) {
  auto text = text_member(object, key);
  if (!text) return std::optional<Clock::time_point>();
  auto t = base::parse_rfc3339_clamped(*text);
  if (!t) return base::fail(fmt::format("{} is not an RFC 3339 time: {}", key, *text));
  return std::optional<Clock::time_point>(*t);
}

// The JSON shape shared by credential_process, the container service and
// instance metadata; only the session token's key differs.
base::Result<Credentials> credentials_from_json(const base::Json& json, std::string_view token_key,
                                                std::string_view what) {
  auto id = text_member(json, "AccessKeyId");
  auto secret = text_member(json, "SecretAccessKey");
  if (!id || id->empty()) return base::fail(fmt::format("{} gave no AccessKeyId", what));
  if (!secret || secret->empty()) return base::fail(fmt::format("{} gave no SecretAccessKey", what));
  Credentials c{*id, *secret, text_member(json, token_key), std::nullopt};
  if (c.session_token && c.session_token->empty()) c.session_token.reset();
  auto expiration = expiration_member(json, "Expiration");
  if (!expiration) return std::unexpected(std::move(expiration).error().context(fmt::format("{} gave a bad Expiration", what)));
  c.expiration = *expiration;
  return c;
}

std::string sha1_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

std::optional<Credentials> from_environment(const Environment& env) {
  auto id = env.get("AWS_ACCESS_KEY_ID");
  auto secret = env.get("AWS_SECRET_ACCESS_KEY");
  if (!id || !secret) return std::nullopt;
  auto token = env.get("AWS_SESSION_TOKEN");
  if (!token) token = env.get("AWS_SECURITY_TOKEN");
  return Credentials{*id, *secret, token, std::nullopt};
}

base::Result<Credentials> from_process(std::string_view profile, const std::string& command,
                                       const base::CancellationToken& token) {
  base::ProcessSpec spec{.program = "/bin/sh", .args = {"-c", command}};
  spec.stderr_mode = base::OutputMode::Tail;
  spec.output_limit = 1 << 20;
  spec.timeout = kCredentialProcessTimeout;
  auto out = base::run_process(spec, token);
  if (!out)
    return std::unexpected(
        std::move(out).error().context(fmt::format("credential_process of profile {} could not run", profile)));
  if (!out->status.success()) {
    const auto err = base::trim_white_space(out->stderr_data);
    return base::fail(fmt::format("credential_process of profile {} failed ({}){}{}", profile, out->status.to_string(),
                                  err.empty() ? "" : ": ", err));
  }
  auto parsed = parse_process_output(out->stdout_data);
  if (!parsed)
    return std::unexpected(
        std::move(parsed).error().context(fmt::format("credential_process of profile {} printed no credentials", profile)));
  return parsed;
}

base::Result<Credentials> from_sso(const ChainOptions& options, std::string_view profile, const Section& section,
                                   const ProfileFiles& files, const net::HttpClient& http,
                                   const base::CancellationToken& token) {
  std::string cache_key;
  std::optional<std::string> region;
  if (auto session = section_value(&section, "sso_session")) {
    const Section* s = files.sso_session(*session);
    if (!s) return base::fail(fmt::format("profile {} names sso-session {}, which the config file does not have", profile, *session));
    cache_key = *session;
    region = section_value(s, "sso_region");
  } else {
    auto start_url = section_value(&section, "sso_start_url");
    if (!start_url) return base::fail(fmt::format("profile {} has no sso_session or sso_start_url", profile));
    cache_key = *start_url;
    region = section_value(&section, "sso_region");
  }
  auto account = section_value(&section, "sso_account_id");
  auto role = section_value(&section, "sso_role_name");
  if (!region) return base::fail(fmt::format("profile {} has no sso_region", profile));
  if (!account) return base::fail(fmt::format("profile {} has no sso_account_id", profile));
  if (!role) return base::fail(fmt::format("profile {} has no sso_role_name", profile));
  NUVEX_TRY(check_region(*region));

  const auto login_hint = fmt::format("run 'aws sso login --profile {}'", profile);
  const auto home = options.env.home();
  if (!home) return base::fail(fmt::format("no home folder to find the SSO token cache of profile {} in", profile));
  const auto path = std::filesystem::path(*home) / ".aws" / "sso" / "cache" / sso_cache_file_name(cache_key);
  auto text = base::read_file(path);
  if (!text) return base::fail(fmt::format("no SSO token for profile {} in {}: {}", profile, path.string(), login_hint));
  auto cache = base::parse_json(*text);
  if (!cache) return base::fail(fmt::format("the SSO token cache {} is not JSON: {}", path.string(), cache.error().message()));
  auto access_token = text_member(*cache, "accessToken");
  auto expires = expiration_member(*cache, "expiresAt");
  if (!access_token || !expires || !*expires)
    return base::fail(fmt::format("the SSO token cache {} has no accessToken and expiresAt", path.string()));
  if (**expires <= options.now())
    return base::fail(fmt::format("the SSO session of profile {} has expired: {}", profile, login_hint));

  const auto endpoint =
      NUVEX_TRY(service_endpoint(options.env, "AWS_ENDPOINT_URL_SSO", "https://portal.sso.{region}.amazonaws.com", *region));
  net::HttpRequest request{
      .method = "GET",
      .url = fmt::format("{}/federation/credentials?account_id={}&role_name={}", endpoint, uri_encode(*account),
                         uri_encode(*role)),
      .headers = {{"x-amz-sso_bearer_token", *access_token}, {"Accept", "application/json"}},
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kSsoTimeout),
      .follow_redirects = false,
  };
  auto response = http.send(request, token);
  if (!response) return std::unexpected(std::move(response).error().context("SSO GetRoleCredentials failed"));
  if (response->status == 401 || response->status == 403)
    return base::fail(fmt::format("the SSO portal refused the token of profile {} (status {}): {}", profile,
                                  response->status, login_hint));
  if (response->status != 200)
    return base::fail(fmt::format("SSO GetRoleCredentials answered status {}", response->status));
  auto json = base::parse_json(response->body);
  if (!json) return base::fail(fmt::format("SSO GetRoleCredentials answered no JSON: {}", json.error().message()));
  const base::Json* role_credentials = json->is_object() && json->contains("roleCredentials") ? &(*json)["roleCredentials"] : nullptr;
  if (!role_credentials || !role_credentials->is_object()) return base::fail("SSO GetRoleCredentials answered no roleCredentials");
  auto id = text_member(*role_credentials, "accessKeyId");
  auto secret = text_member(*role_credentials, "secretAccessKey");
  if (!id || !secret) return base::fail("SSO GetRoleCredentials answered no access key");
  Credentials c{*id, *secret, text_member(*role_credentials, "sessionToken"), std::nullopt};
  if (auto it = role_credentials->find("expiration"); it != role_credentials->end() && it->is_number_integer())
    c.expiration = Clock::time_point(std::chrono::milliseconds(it->get<std::int64_t>()));
  return c;
}

// Plain http may reach only the metadata services' own link-local addresses
// and loopback.
base::Result<std::string> metadata_endpoint(std::string_view url, std::string_view setting,
                                            std::initializer_list<std::string_view> link_local) {
  std::string out(url);
  while (out.ends_with('/')) out.pop_back();
  const std::string host = url_host(out);
  if (out.starts_with("http://") && std::ranges::find(link_local, std::string_view(host)) != link_local.end()) return out;
  return checked_endpoint(out, setting);
}

base::Result<net::HttpResponse> metadata_request(const net::HttpClient& http, net::HttpRequest request,
                                                 base::Clock::time_point deadline, const base::CancellationToken& token) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Clock::now());
  if (left <= std::chrono::milliseconds(0)) return base::fail("the metadata service did not answer in time");
  request.timeout = left;
  request.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kMetadataConnectTimeout);
  request.follow_redirects = false;
  return http.send(request, token);
}

base::Result<Credentials> from_container(const Environment& env, const net::HttpClient& http,
                                         const base::CancellationToken& token) {
  std::string url;
  if (auto relative = env.get("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
    if (!relative->starts_with('/'))
      return base::fail(fmt::format("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI must start with \"/\": {}", *relative));
    url = NUVEX_TRY(metadata_endpoint(env.get("NUVEX_AWS_CONTAINER_HOST").value_or(std::string(kDefaultContainerHost)),
                                      "NUVEX_AWS_CONTAINER_HOST", {"169.254.170.2"})) +
          *relative;
  } else {
    auto full = env.get("AWS_CONTAINER_CREDENTIALS_FULL_URI");
    url = NUVEX_TRY(metadata_endpoint(*full, "AWS_CONTAINER_CREDENTIALS_FULL_URI", {"169.254.170.2", "169.254.170.23"}));
  }
  net::HttpRequest request{.method = "GET", .url = url};
  if (auto auth = env.get("AWS_CONTAINER_AUTHORIZATION_TOKEN")) {
    request.headers.emplace_back("Authorization", *auth);
  } else if (auto file = env.get("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
    auto text = NUVEX_TRY(base::read_file(*file));
    request.headers.emplace_back("Authorization", std::string(base::trim_white_space(text)));
  }
  auto response = NUVEX_TRY(metadata_request(http, std::move(request), base::Clock::now() + kMetadataTotalTimeout, token));
  if (response.status != 200) return base::fail(fmt::format("the container credentials service answered status {}", response.status));
  auto json = base::parse_json(response.body);
  if (!json) return base::fail("the container credentials service answered no JSON");
  return credentials_from_json(*json, "Token", "the container credentials service");
}

base::Result<Credentials> from_instance_metadata(const Environment& env, const net::HttpClient& http,
                                                 const base::CancellationToken& token) {
  const bool ipv6 = base::equal_ignoring_ascii_case(env.get("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE").value_or(""), "IPv6");
  const std::string fallback(ipv6 ? kDefaultImdsIpv6Endpoint : kDefaultImdsEndpoint);
  const auto base_url = NUVEX_TRY(metadata_endpoint(env.get("AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or(fallback),
                                                    "AWS_EC2_METADATA_SERVICE_ENDPOINT", {"169.254.169.254", "fd00:ec2::254"}));
  const auto deadline = base::Clock::now() + kMetadataTotalTimeout;
  auto session = NUVEX_TRY(metadata_request(
      http,
      net::HttpRequest{.method = "PUT",
                       .url = base_url + "/latest/api/token",
                       .headers = {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}}},
      deadline, token));
  if (session.status != 200) return base::fail(fmt::format("instance metadata answered status {} for a session token", session.status));
  const net::Headers auth{{"X-aws-ec2-metadata-token", session.body}};
  const std::string roles_url = base_url + "/latest/meta-data/iam/security-credentials/";
  auto roles = NUVEX_TRY(metadata_request(http, net::HttpRequest{.method = "GET", .url = roles_url, .headers = auth}, deadline, token));
  if (roles.status != 200) return base::fail(fmt::format("instance metadata answered status {} for the role", roles.status));
  const std::string role(base::trim_white_space(std::string_view(roles.body).substr(0, roles.body.find('\n'))));
  if (role.empty() || role.find('/') != std::string::npos) return base::fail("instance metadata names no role");
  auto creds = NUVEX_TRY(
      metadata_request(http, net::HttpRequest{.method = "GET", .url = roles_url + role, .headers = auth}, deadline, token));
  if (creds.status != 200) return base::fail(fmt::format("instance metadata answered status {} for credentials", creds.status));
  auto json = base::parse_json(creds.body);
  if (!json) return base::fail("instance metadata answered no JSON");
  return credentials_from_json(*json, "Token", "instance metadata");
}

struct Chain {
  const ChainOptions& options;
  const ProfileFiles& files;
  const net::HttpClient& http;
  const base::CancellationToken& token;
};

std::optional<Credentials> static_keys(const Section& section) {
  auto id = section_value(&section, "aws_access_key_id");
  auto secret = section_value(&section, "aws_secret_access_key");
  if (!id || !secret) return std::nullopt;
  return Credentials{*id, *secret, section_value(&section, "aws_session_token"), std::nullopt};
}

base::Result<RoleRequest> role_request(const Chain& chain, std::string role_arn, std::optional<std::string> session_name) {
  if (!session_name) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(chain.options.now().time_since_epoch());
    session_name = fmt::format("nuvex-{}", ms.count());
  }
  NUVEX_TRY(check_session_name(*session_name));
  return RoleRequest{.role_arn = std::move(role_arn), .session_name = std::move(*session_name)};
}

base::Result<Credentials> from_web_identity(const Chain& chain, const RoleRequest& role, const std::string& token_file,
                                            const StsEndpoint& endpoint) {
  auto text = base::read_file(token_file);
  if (!text)
    return base::fail(fmt::format("cannot read the web identity token file {}: {}", token_file, text.error().full_message()));
  const std::string web_token(base::trim_white_space(*text));
  if (web_token.empty()) return base::fail(fmt::format("the web identity token file {} is empty", token_file));
  return assume_role_with_web_identity(endpoint, role, web_token, chain.http, chain.token);
}

// AWS_WEB_IDENTITY_TOKEN_FILE with AWS_ROLE_ARN, as a cluster hands a pod its role.
base::Result<std::optional<Credentials>> from_web_identity_environment(const Chain& chain, std::string_view profile) {
  const Environment& env = chain.options.env;
  auto token_file = env.get("AWS_WEB_IDENTITY_TOKEN_FILE");
  if (!token_file) return std::optional<Credentials>();
  auto role_arn = env.get("AWS_ROLE_ARN");
  if (!role_arn) return base::fail("AWS_WEB_IDENTITY_TOKEN_FILE is set but AWS_ROLE_ARN is not");
  const auto role = NUVEX_TRY(role_request(chain, *role_arn, env.get("AWS_ROLE_SESSION_NAME")));
  const auto endpoint = NUVEX_TRY(sts_endpoint(env, NUVEX_TRY(resolve_region(env, profile))));
  return std::optional<Credentials>(NUVEX_TRY(from_web_identity(chain, role, *token_file, endpoint)));
}

base::Result<Credentials> from_credential_source(const Chain& chain, std::string_view profile, std::string_view source) {
  const Environment& env = chain.options.env;
  if (source == "Environment") {
    if (auto c = from_environment(env)) return *c;
    return base::fail(fmt::format(
        "profile {} takes its credential_source from the environment, but AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY "
        "are not set",
        profile));
  }
  if (source == "Ec2InstanceMetadata") {
    if (!instance_metadata_allowed(env))
      return base::fail(fmt::format(
          "profile {} takes its credential_source from instance metadata, which AWS_EC2_METADATA_DISABLED or "
          "NUVEX_AWS_INSTANCE_METADATA switches off",
          profile));
    return from_instance_metadata(env, chain.http, chain.token);
  }
  if (source == "EcsContainer") {
    if (!metadata_allowed(env))
      return base::fail(fmt::format(
          "profile {} takes its credential_source from the container, which NUVEX_AWS_INSTANCE_METADATA switches off",
          profile));
    if (!container_configured(env))
      return base::fail(fmt::format(
          "profile {} takes its credential_source from the container, but neither "
          "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI nor AWS_CONTAINER_CREDENTIALS_FULL_URI is set",
          profile));
    return from_container(env, chain.http, chain.token);
  }
  return base::fail(fmt::format(
      "profile {} has credential_source {}: expected Environment, Ec2InstanceMetadata or EcsContainer", profile, source));
}

base::Result<std::optional<Credentials>> from_profile(const Chain& chain, const std::string& name, const Section& section,
                                                      std::vector<std::string>& path);

// A profile with role_arn: the role assumed with the credentials of its
// source_profile or credential_source, or with its web identity token file.
// `path` holds the profiles whose sources led here, so a loop is refused.
base::Result<Credentials> from_role_profile(const Chain& chain, const std::string& name, const Section& section,
                                            std::vector<std::string>& path) {
  const Environment& env = chain.options.env;
  const auto source_profile = section_value(&section, "source_profile");
  const auto credential_source = section_value(&section, "credential_source");
  const auto token_file = section_value(&section, "web_identity_token_file");
  const int sources = int(source_profile.has_value()) + int(credential_source.has_value()) + int(token_file.has_value());
  if (sources == 0)
    return base::fail(fmt::format(
        "profile {} has role_arn but no source_profile, credential_source or web_identity_token_file", name));
  if (sources > 1)
    return base::fail(fmt::format(
        "profile {} may name only one of source_profile, credential_source and web_identity_token_file", name));
  if (section_value(&section, "mfa_serial"))
    return base::fail(fmt::format(
        "profile {} asks for an MFA code (mfa_serial), which cannot be typed in here: use credential_process or SSO",
        name));

  auto role = NUVEX_TRY(role_request(chain, *section_value(&section, "role_arn"), section_value(&section, "role_session_name")));
  const auto endpoint = NUVEX_TRY(sts_endpoint(env, NUVEX_TRY(resolve_region(env, name))));
  if (token_file) return from_web_identity(chain, role, *token_file, endpoint);

  role.external_id = section_value(&section, "external_id");
  if (auto duration = section_value(&section, "duration_seconds")) {
    int seconds = 0;
    const auto [end, ec] = std::from_chars(duration->data(), duration->data() + duration->size(), seconds);
    if (ec != std::errc() || end != duration->data() + duration->size() || seconds < 900 || seconds > 43200)
      return base::fail(fmt::format(
          "profile {} has duration_seconds {}: expected a whole number of seconds from 900 to 43200", name, *duration));
    role.duration_seconds = seconds;
  }

  Credentials source;
  if (credential_source) {
    source = NUVEX_TRY(from_credential_source(chain, name, *credential_source));
  } else if (*source_profile == name) {
    // A profile may name itself to assume its role with its own keys.
    auto keys = static_keys(section);
    if (!keys)
      return base::fail(fmt::format(
          "profile {} names itself as source_profile but has no aws_access_key_id and aws_secret_access_key", name));
    source = std::move(*keys);
  } else {
    if (std::ranges::find(path, *source_profile) != path.end()) {
      std::string loop;
      for (const auto& p : path) loop += p + " -> ";
      return base::fail(fmt::format("the source_profile settings form a loop: {}{}", loop, *source_profile));
    }
    const Section* next = chain.files.profile(*source_profile);
    if (!next)
      return base::fail(fmt::format(
          "profile {} names source_profile {}, which is in neither the AWS config file nor the credentials file", name,
          *source_profile));
    path.push_back(*source_profile);
    auto found = NUVEX_TRY(from_profile(chain, *source_profile, *next, path));
    path.pop_back();
    if (!found)
      return base::fail(fmt::format("source_profile {} of profile {} gives no credentials", *source_profile, name));
    source = std::move(*found);
  }
  return assume_role(endpoint, role, source, chain.http, chain.token);
}

// The credentials a profile gives; none when it names no source of them.
base::Result<std::optional<Credentials>> from_profile(const Chain& chain, const std::string& name, const Section& section,
                                                      std::vector<std::string>& path) {
  if (section_value(&section, "role_arn"))
    return std::optional<Credentials>(NUVEX_TRY(from_role_profile(chain, name, section, path)));
  if (auto keys = static_keys(section)) return keys;
  if (section_value(&section, "sso_session") || section_value(&section, "sso_start_url"))
    return std::optional<Credentials>(
        NUVEX_TRY(from_sso(chain.options, name, section, chain.files, chain.http, chain.token)));
  if (auto command = section_value(&section, "credential_process"))
    return std::optional<Credentials>(NUVEX_TRY(from_process(name, *command, chain.token)));
  if (section_value(&section, "aws_access_key_id") || section_value(&section, "aws_secret_access_key"))
    return base::fail(fmt::format("profile {} has only one of aws_access_key_id and aws_secret_access_key", name));
  return std::optional<Credentials>();
}

}  // namespace

std::string sso_cache_file_name(std::string_view session_or_start_url) { return sha1_hex(session_or_start_url) + ".json"; }

base::Result<Credentials> parse_process_output(std::string_view text) {
  auto json = base::parse_json(text);
  if (!json) return base::fail(fmt::format("output is not JSON: {}", json.error().message()));
  if (!json->is_object()) return base::fail("output is not a JSON object");
  auto version = json->find("Version");
  if (version == json->end() || !version->is_number_integer() || version->get<std::int64_t>() != 1)
    return base::fail("output has no \"Version\": 1");
  return credentials_from_json(*json, "SessionToken", "credential_process");
}

base::Result<Credentials> resolve_credentials(const ChainOptions& options, const net::HttpClient& http,
                                              const base::CancellationToken& token) {
  const Environment& env = options.env;
  const std::string profile = options.profile.value_or(selected_profile(env));
  const bool profile_chosen = env.get("AWS_PROFILE") || options.profile;
  if (auto c = from_environment(env)) {
    // A chosen profile that assumes a role is what was asked for, and the
    // environment's keys may be the very source it names; otherwise they win.
    if (!profile_chosen) return *c;
    auto chosen = load_profile_files(env);
    if (!chosen || !section_value(chosen->profile(profile), "role_arn")) return *c;
  }

  const auto files = NUVEX_TRY(load_profile_files(env));
  const Chain chain{options, files, http, token};
  if (const Section* section = files.profile(profile)) {
    std::vector<std::string> path{profile};
    if (auto c = NUVEX_TRY(from_profile(chain, profile, *section, path))) return std::move(*c);
  } else if (profile_chosen) {
    return base::fail(fmt::format("profile {} is in neither the AWS config file nor the credentials file", profile));
  }
  if (auto c = NUVEX_TRY(from_web_identity_environment(chain, profile))) return std::move(*c);

  // The metadata services come last: they answer only on an AWS machine, and
  // elsewhere cost a short wait for a connection.
  std::string instance_note;
  if (metadata_allowed(env) && container_configured(env)) return from_container(env, http, token);
  if (instance_metadata_allowed(env)) {
    auto c = from_instance_metadata(env, http, token);
    if (c) return c;
    instance_note = fmt::format(" (instance metadata: {})", c.error().full_message());
  }
  return base::fail(fmt::format(
      "no AWS credentials found: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or give profile {} keys, a "
      "credential_process, an SSO session or a role to assume{}",
      profile, instance_note));
}

CredentialsProvider::CredentialsProvider(ChainOptions options, net::HttpClient http)
    : options_(std::move(options)), http_(std::move(http)) {}

base::Result<Credentials> CredentialsProvider::credentials(const base::CancellationToken& token) {
  std::lock_guard lock(mutex_);
  if (cached_ && (!cached_->expiration || *cached_->expiration - kRefreshMargin > options_.now())) return *cached_;
  auto fresh = resolve_credentials(options_, http_, token);
  if (!fresh) return fresh;
  cached_ = *fresh;
  return fresh;
}

void CredentialsProvider::invalidate() {
  std::lock_guard lock(mutex_);
  cached_.reset();
}

base::Result<void> check_region(std::string_view region) {
  const bool ok = !region.empty() && std::ranges::all_of(region, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!ok) return base::fail(fmt::format("AWS region must be lower-case letters, digits and hyphens: {}", region));
  return {};
}

base::Result<std::optional<std::string>> resolve_region(const Environment& env, std::string_view profile) {
  std::optional<std::string> region = env.get("AWS_REGION");
  if (!region) region = env.get("AWS_DEFAULT_REGION");
  if (!region) {
    const auto files = NUVEX_TRY(load_profile_files(env));
    region = section_value(files.profile(profile), "region");
  }
  if (region) NUVEX_TRY(check_region(*region));
  return region;
}

}  // namespace nuvex::aws
