#include "providers/code_assist.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/log.hpp"
#include "base/record_codec.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "providers/host_rule.hpp"
#include "providers/hosted.hpp"
#include "providers/signin/browser_login.hpp"

namespace nuvex::providers::code_assist {

namespace {

constexpr const char* kDefaultHost = "https://cloudcode-pa.googleapis.com";

}  // namespace

base::Result<std::string> base_url() {
  std::string base = ProviderSettings::global().param("CODE_ASSIST_HOST").value_or(kDefaultHost);
  while (base.ends_with('/')) base.pop_back();
  NUVEX_TRY(require_https_unless_loopback(base, "CODE_ASSIST_HOST"));
  return base;
}

base::Result<std::string> method_url(std::string_view method) {
  return NUVEX_TRY(base_url()) + "/" + std::string(kVersion) + ":" + std::string(method);
}

const net::HttpClient& http_client() {
  static const net::HttpClient client = [] {
    net::HttpClientOptions options;
    options.read_timeout = std::chrono::seconds(600);
    return net::HttpClient(std::move(options));
  }();
  return client;
}

std::string status_text(int status) { return signin::status_text(status); }

namespace {

using base::Json;
namespace codec = base::codec;

// The onboarding logs with the Gemini sign-in it is part of.
constexpr std::string_view kLogTarget = "nuvex::providers::gemini_oauth";

Json request_metadata() {
  return {{"ideType", "IDE_UNSPECIFIED"}, {"platform", "PLATFORM_UNSPECIFIED"}, {"pluginType", "GEMINI"}};
}

// The Code Assist answers: null counts as absent, another type makes the
// answer unreadable.
struct Tier {
  std::optional<std::string> id;
  std::optional<bool> is_default;
};
struct CurrentTier {
  std::optional<std::string> id;
};
struct LoadAnswer {
  std::optional<std::string> project;
  std::optional<std::vector<Tier>> onboard_tiers, allowed_tiers;
  std::optional<CurrentTier> current_tier;
};
struct ProjectRef {
  std::optional<std::string> id;
};
struct OnboardResponse {
  std::optional<ProjectRef> project;
};
struct OnboardAnswer {
  std::optional<std::string> name;
  std::optional<bool> done;
  std::optional<OnboardResponse> response;
};

constexpr auto kTierFields = codec::record<Tier>("Tier", codec::optional("id", &Tier::id),
                                                 codec::optional("isDefault", &Tier::is_default))
                                 .objects_only();
constexpr auto kCurrentTierFields =
    codec::record<CurrentTier>("CurrentTier", codec::optional("id", &CurrentTier::id)).objects_only();
constexpr auto kLoadFields =
    codec::record<LoadAnswer>("LoadCodeAssistResponse", codec::optional("cloudaicompanionProject", &LoadAnswer::project),
                              codec::optional("onboardTiers", &LoadAnswer::onboard_tiers),
                              codec::optional("allowedTiers", &LoadAnswer::allowed_tiers),
                              codec::optional("currentTier", &LoadAnswer::current_tier))
        .objects_only();
constexpr auto kProjectFields =
    codec::record<ProjectRef>("Project", codec::optional("id", &ProjectRef::id)).objects_only();
constexpr auto kOnboardResponseFields =
    codec::record<OnboardResponse>("OnboardResponse",
                                   codec::optional("cloudaicompanionProject", &OnboardResponse::project))
        .objects_only();
constexpr auto kOnboardFields =
    codec::record<OnboardAnswer>("Operation", codec::optional("name", &OnboardAnswer::name),
                                 codec::optional("done", &OnboardAnswer::done),
                                 codec::optional("response", &OnboardAnswer::response))
        .objects_only();

base::Result<Tier> from_json(Json& v, base::Tag<Tier>) { return codec::read(kTierFields, v); }
base::Result<CurrentTier> from_json(Json& v, base::Tag<CurrentTier>) { return codec::read(kCurrentTierFields, v); }
base::Result<ProjectRef> from_json(Json& v, base::Tag<ProjectRef>) { return codec::read(kProjectFields, v); }
base::Result<OnboardResponse> from_json(Json& v, base::Tag<OnboardResponse>) {
  return codec::read(kOnboardResponseFields, v);
}

base::Result<OnboardAnswer> read_onboard_answer(Json answer) { return codec::read(kOnboardFields, answer); }

std::optional<std::string> project_of(const OnboardAnswer& answer) {
  return answer.response && answer.response->project ? answer.response->project->id : std::nullopt;
}

// `request` with the bearer token and the API's time-outs; `what` names it
// in the failure.
base::Result<base::Json> call(net::HttpRequest request, const std::string& access_token, std::string_view what,
                              const base::CancellationToken& token) {
  request.headers.insert(request.headers.begin(), {"Authorization", "Bearer " + access_token});
  request.timeout = kRequestTimeout;
  request.connect_timeout = kConnectTimeout;
  auto reply = NUVEX_TRY(http_client().send(request, token));
  if (reply.status < 200 || reply.status > 299)
    return base::fail(
        fmt::format("Code Assist {} failed ({}): {}", what, status_text(reply.status), base::to_valid_utf8(reply.body)));
  return base::parse_json(reply.body);
}

}  // namespace

base::Result<base::Json> code_assist_request(const std::string& access_token, std::string_view method,
                                             const base::Json& body, const base::CancellationToken& token) {
  auto url = NUVEX_TRY(method_url(method));
  return call({.method = "POST", .url = std::move(url), .headers = {{"Content-Type", "application/json"}}, .body = body.dump()},
              access_token, method, token);
}

base::Result<base::Json> code_assist_get(const std::string& access_token, std::string_view operation,
                                         const base::CancellationToken& token) {
  auto url = NUVEX_TRY(base_url()) + "/" + std::string(kVersion) + "/" + std::string(operation);
  return call({.url = std::move(url)}, access_token,
              "GET " + std::string(operation), token);
}

std::string onboarding_tier(const Json& load_answer) {
  const auto tiers = [&](const char* key) {
    Json list = load_answer.is_object() ? load_answer.value(key, Json()) : Json();
    return list.is_null() ? std::vector<Tier>() : base::read_json_value<std::vector<Tier>>(list).value_or(std::vector<Tier>());
  };
  const auto onboard = tiers("onboardTiers");
  if (!onboard.empty() && onboard.front().id) return *onboard.front().id;
  const auto allowed = tiers("allowedTiers");
  if (!allowed.empty()) {
    auto chosen = std::ranges::find_if(allowed, [](const Tier& t) { return t.is_default.value_or(false); });
    const Tier& tier = chosen != allowed.end() ? *chosen : allowed.front();
    if (tier.id) return *tier.id;
  }
  return "free-tier";
}

base::Result<std::string> setup_code_assist(const std::string& access_token, const OnboardingPolicy& policy,
                                            const base::CancellationToken& token) {
  auto loaded = NUVEX_TRY(code_assist::code_assist_request(access_token, "loadCodeAssist",
                                                           {{"metadata", request_metadata()}}, token));
  // Checked for shape before any of it is used.
  Json copy = loaded;
  const auto load = NUVEX_TRY(codec::read(kLoadFields, copy));
  if (load.project && !load.project->empty()) {
    base::log::write(kLogTarget, base::log::Level::Info, "Code Assist user already set up with project: " + *load.project);
    return *load.project;
  }
  if (load.current_tier && load.current_tier->id)
    return base::fail(
        "Your Google account is set up for Gemini but no project was returned. Please verify your Gemini and Google "
        "Cloud project configuration and try again.");
  const std::string tier = onboarding_tier(loaded);
  base::log::write(kLogTarget, base::log::Level::Info, "Onboarding user with tier: " + tier);
  auto onboarded = NUVEX_TRY(read_onboard_answer(NUVEX_TRY(code_assist::code_assist_request(
      access_token, "onboardUser", {{"tierId", tier}, {"metadata", request_metadata()}}, token))));
  if (onboarded.done.value_or(false) && project_of(onboarded)) return *project_of(onboarded);
  if (!onboarded.name) return base::fail("Onboarding failed: no operation name or project ID returned");
  for (int poll = 0; poll < policy.max_polls; ++poll) {
    if (!base::sleep_for(policy.pause, token)) return base::fail("request cancelled");
    auto answer = NUVEX_TRY(read_onboard_answer(NUVEX_TRY(code_assist::code_assist_get(access_token, *onboarded.name, token))));
    if (answer.done.value_or(false)) {
      if (auto project = project_of(answer)) return *project;
      return base::fail("Onboarding completed but no project ID returned");
    }
  }
  return base::fail("Onboarding timed out after 60 seconds");
}

}  // namespace nuvex::providers::code_assist
