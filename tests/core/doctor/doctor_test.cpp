#include "core/doctor/doctor.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "core/agents/agent_fixture.hpp"
#include "fakes/free_port.hpp"
#include "fakes/loopback_server.hpp"
#include "fakes/openai_sse.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/silent_listener.hpp"
#include "fakes/temp_dir.hpp"
#include "providers/check_bound.hpp"
#include "providers/declarative/custom_providers.hpp"
#include "providers/init/registry_cell.hpp"
#include "providers/model_setup.hpp"
#include "store/config/providers_section.hpp"

namespace nuvex::doctor {
namespace {

using provider_types::ProviderError;
using testing::ScopedEnv;

// The desktop-only mode lists and creates one provider, "custom_velmora",
// the desktop's bridge on a loopback port, so the search over the registry
// sees exactly the provider a test writes.
constexpr const char* kOnly = "custom_velmora";
constexpr const char* kRefusal = "В VelmoRA Vodever доступен только VelmoRA.";
constexpr const char* kAuthFailed = "Authentication failed — check your API key. Run `nuvex configure` to update it.";

// A chat-completions endpoint that answers each model with a status: 200
// streams a short reply, anything else is an error reply.
class ModelServer {
 public:
  ModelServer()
      : server_([this](httplib::Server& s, const base::CancellationToken&) {
          s.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
            const auto body = base::Json::parse(req.body);
            const std::string model = body.value("model", "");
            int status = 401;
            {
              std::lock_guard lock(mu_);
              requests_.push_back({model, req.get_header_value("agent-session-id"), body});
              if (auto it = statuses_.find(model); it != statuses_.end()) status = it->second;
            }
            res.status = status;
            if (status == 200) {
              res.set_content(fakes::chat_event("Hel") + fakes::chat_event("lo") + fakes::kChatEnd,
                              "text/event-stream");
            } else {
              res.set_content(R"({"error":{"message":"nope"}})", "application/json");
            }
          });
          s.Get("/v1/models", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
        }) {}

  struct Request {
    std::string model;
    std::string session_header;
    base::Json body;
  };

  void answer(const std::string& model, int status) {
    std::lock_guard lock(mu_);
    statuses_[model] = status;
  }
  std::vector<std::string> models_asked() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : requests_) out.push_back(r.model);
    return out;
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string origin() const { return server_.origin(); }

 private:
  mutable std::mutex mu_;
  std::map<std::string, int> statuses_;
  std::vector<Request> requests_;
  fakes::LoopbackServer server_;
};

class Doctor : public agents::testing_support::AgentTest {
 protected:
  Doctor() {
    for (const char* name : {"NUVEX_TOOLSHIM", "NUVEX_TEMPERATURE"})
      env_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    env_.push_back(std::make_unique<ScopedEnv>("VELMORA_VODEVER_ONLY", "1"));
    env_.push_back(std::make_unique<ScopedEnv>("VELMORA_BRIDGE_URL", (server.origin() + "/").c_str()));
    env_.push_back(std::make_unique<ScopedEnv>("VELMORA_BRIDGE_TOKEN", "bridge-token"));
  }

  // The one listed provider, serving `models` (the first is its default).
  void write_provider(const std::vector<std::string>& models, bool dynamic_models = false,
                      const std::string& origin = {}) {
    base::Json definition{{"name", kOnly},
                          {"engine", "openai"},
                          {"display_name", "VelmoRA"},
                          {"base_url", (origin.empty() ? server.origin() : origin) + "/v1/chat/completions"},
                          {"requires_auth", true},
                          {"supports_streaming", true},
                          {"dynamic_models", dynamic_models},
                          {"skip_canonical_filtering", true},
                          {"models", base::Json::array()}};
    for (const auto& m : models) definition["models"].push_back({{"name", m}, {"context_limit", 128000}});
    fakes::write_file(providers::declarative::custom_providers_dir() / fmt::format("{}.json", kOnly),
                      definition.dump());
    auto refreshed = providers::init::refresh_custom_providers();
    ASSERT_TRUE(refreshed) << refreshed.error().full_message();
  }

  static void configure(const std::string& provider, const std::string& model) {
    ASSERT_TRUE(config::providers::set_active_provider(config::Config::global(), provider, model));
  }
  static std::pair<std::optional<std::string>, std::optional<std::string>> active() {
    const auto& settings = config::Config::global();
    return {config::providers::get_active_provider(settings), config::providers::get_active_model(settings)};
  }

  std::optional<std::string> check() {
    auto result = ensure_working_provider(*agent, session.id);
    EXPECT_TRUE(result) << result.error().full_message();
    if (!result || !*result) return std::nullopt;
    EXPECT_EQ((*result)->role, conversation::Role::Assistant);
    return (*result)->as_concat_text();
  }

  static std::string switched_model(const std::string& report, const std::string& to, const std::string& from) {
    return "**Nuvex Doctor**\n\n" + report + "\n\nYour configured model wasn't working, so I switched to **" + to +
           "**. You can continue chatting now.\n\nYour default provider in the settings changed from **" + from +
           "** to **" + to + "**.";
  }
  static std::string switched_provider(const std::string& report, const std::string& to, const std::string& from) {
    return "**Nuvex Doctor**\n\n" + report + "\n\nSwitched to **" + to +
           "**. You can continue chatting now.\n\nYour default provider in the settings changed from **" + from +
           "** to **" + to + "**.";
  }
  static std::string nothing_works(const std::string& report) {
    return "**Nuvex Doctor**\n\n" + report + "\n\nNo working provider found. Run `nuvex configure` to set one up.";
  }

  ModelServer server;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::shared_ptr<agents::Agent> agent = agents::Agent::with_config(agent_config());
  session::Session session = new_session();
};

TEST_F(Doctor, AWorkingConfigurationChangesNothing) {
  write_provider({"m", "x"});
  server.answer("m", 200);
  configure(kOnly, "m");

  EXPECT_EQ(check(), std::nullopt);
  EXPECT_EQ(active(), (std::pair<std::optional<std::string>, std::optional<std::string>>{kOnly, "m"}));
  EXPECT_FALSE(agent->get_provider());
  EXPECT_FALSE(stored(session.id).provider_name);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].session_header, "doctor-check");
  EXPECT_FALSE(requests[0].body.contains("tools"));
  const std::string body = requests[0].body.dump();
  EXPECT_NE(body.find("Respond as briefly as possible."), std::string::npos) << body;
  EXPECT_NE(body.find("Say 'hello' and nothing else."), std::string::npos) << body;
}

TEST_F(Doctor, AFailingModelGivesWayToTheFirstOfThreeAlternativesThatWorks) {
  write_provider({"x", "m", "y", "z", "w"});
  server.answer("x", 404);
  server.answer("y", 200);
  server.answer("w", 200);
  configure(kOnly, "m");

  const std::string report = fmt::format(
      "Checking {0} / m ...\n❌ {0} / m: {1}\nLooking for alternative models on {0} ...\n"
      "  Trying {0} / x ...\n  ✗ {2}\n  Trying {0} / y ...\n  ✓ {0} / y works",
      kOnly, kAuthFailed, "Request failed: nope");
  EXPECT_EQ(check(), switched_model(report, fmt::format("{} / y", kOnly), fmt::format("{} / m", kOnly)));
  EXPECT_EQ(server.models_asked(), (std::vector<std::string>{"m", "x", "y"}));
  EXPECT_EQ(active(), (std::pair<std::optional<std::string>, std::optional<std::string>>{kOnly, "y"}));
  EXPECT_EQ((*agent->get_provider())->get_name(), kOnly);
  const auto row = stored(session.id);
  EXPECT_EQ(row.provider_name, kOnly);
  EXPECT_EQ(row.model_config->model_name, "y");
}

TEST_F(Doctor, OnlyThreeAlternativesAreTriedAndTheOwnProviderIsNotSearchedAgain) {
  write_provider({"m", "x", "y", "z", "w"});
  server.answer("w", 200);
  configure(kOnly, "m");

  std::string report = fmt::format("Checking {0} / m ...\n❌ {0} / m: {1}\nLooking for alternative models on {0} ...",
                                   kOnly, kAuthFailed);
  for (const char* model : {"x", "y", "z"})
    report += fmt::format("\n  Trying {} / {} ...\n  ✗ {}", kOnly, model, kAuthFailed);
  report += "\nLooking for other configured providers ...";
  EXPECT_EQ(check(), nothing_works(report));
  EXPECT_EQ(server.models_asked(), (std::vector<std::string>{"m", "x", "y", "z"}));
  EXPECT_EQ(active(), (std::pair<std::optional<std::string>, std::optional<std::string>>{kOnly, "m"}));
  EXPECT_FALSE(agent->get_provider());
}

TEST_F(Doctor, ReportsOfTheSearchOverOtherProviders) {
  struct Case {
    const char* label;
    const char* provider;  // null: not configured
    const char* model;
    bool creatable;
    int status;  // the listed provider's answer to its default model
    std::string expected;
  } cases[] = {
      {"no model: the configured provider is still left out", kOnly, nullptr, true, 200,
       nothing_works("No provider/model configured.\nLooking for other configured providers ...")},
      {"nothing configured", nullptr, nullptr, true, 200,
       switched_provider(fmt::format("No provider/model configured.\nLooking for other configured providers ...\n"
                                     "  Trying {0} / m ...\n  ✓ {0} / m works",
                                     kOnly),
                         fmt::format("{} / m", kOnly), "none / none")},
      {"a provider that cannot be created gets no line", "openai", "gpt-4o", false, 200,
       nothing_works(fmt::format("Checking openai / gpt-4o ...\n❌ openai / gpt-4o: Execution error: {}\n"
                                 "Looking for alternative models on openai ...\n"
                                 "Looking for other configured providers ...",
                                 kRefusal))},
      {"a created provider that fails its test gets two lines", "openai", "gpt-4o", true, 401,
       nothing_works(fmt::format("Checking openai / gpt-4o ...\n❌ openai / gpt-4o: Execution error: {0}\n"
                                 "Looking for alternative models on openai ...\n"
                                 "Looking for other configured providers ...\n"
                                 "  Trying {1} / m ...\n  ✗ {2}",
                                 kRefusal, kOnly, kAuthFailed))},
      {"another provider works", "openai", "gpt-4o", true, 200,
       switched_provider(fmt::format("Checking openai / gpt-4o ...\n❌ openai / gpt-4o: Execution error: {0}\n"
                                     "Looking for alternative models on openai ...\n"
                                     "Looking for other configured providers ...\n"
                                     "  Trying {1} / m ...\n  ✓ {1} / m works",
                                     kRefusal, kOnly),
                         fmt::format("{} / m", kOnly), "openai / gpt-4o")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server.answer("m", c.status);
    write_provider({"m", "x"});
    // Without its address the bridge cannot be created.
    std::optional<ScopedEnv> no_bridge;
    if (!c.creatable) no_bridge.emplace("VELMORA_BRIDGE_URL", nullptr);
    ScopedEnv provider("NUVEX_PROVIDER", c.provider);
    ScopedEnv model("NUVEX_MODEL", c.model);
    EXPECT_EQ(check(), c.expected);
  }
}

TEST_F(Doctor, AModelListThatCannotBeFetchedGoesStraightToOtherProviders) {
  write_provider({"m", "x"}, true);
  configure(kOnly, "m");
  EXPECT_EQ(check(), nothing_works(
                         fmt::format("Checking {0} / m ...\n❌ {0} / m: {1}\nLooking for alternative models on {0} ...\n"
                                     "Looking for other configured providers ...",
                                     kOnly, kAuthFailed)));
  EXPECT_EQ(server.models_asked(), std::vector<std::string>{"m"});
}

// The provider's own request timeout is ten minutes: against a host that
// takes the connection and never answers, each request of the check, the
// test and the look-up of other models, is given the check's bound, and the
// report says which host did not answer.
TEST_F(Doctor, AHostThatNeverAnswersIsNamedAndEachRequestGetsTheChecksBound) {
  fakes::SilentListener silent;
  ScopedEnv bridge("VELMORA_BRIDGE_URL", (silent.origin() + "/").c_str());
  write_provider({"m", "x"}, true, silent.origin());
  configure(kOnly, "m");

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(check(), nothing_works(fmt::format(
                         "Checking {0} / m ...\n❌ {0} / m: Network error — check your internet connection. "
                         "The provider's host {1} did not answer within {2}s.\n"
                         "Looking for alternative models on {0} ...\nLooking for other configured providers ...",
                         kOnly, silent.host(), providers::kCheckTimeout.count())));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3 * providers::kCheckTimeout);
  EXPECT_EQ(active(), (std::pair<std::optional<std::string>, std::optional<std::string>>{kOnly, "m"}));
}

// A host where nothing listens refuses each connection at once: whether the
// retry loop gives up or the check's bound ends it, the report says the
// connections were refused, not that the host kept the check waiting or
// only that the network failed.
TEST_F(Doctor, AHostThatRefusesEveryConnectionIsSaidToHaveRefusedThem) {
  const std::string host = fmt::format("127.0.0.1:{}", fakes::free_port());
  ScopedEnv bridge("VELMORA_BRIDGE_URL", ("http://" + host + "/").c_str());
  write_provider({"m"}, false, "http://" + host);
  configure(kOnly, "m");

  EXPECT_EQ(check(), nothing_works(fmt::format(
                         "Checking {0} / m ...\n❌ {0} / m: Network error — check your internet connection. "
                         "The provider's host {1} refused every connection.\n"
                         "Looking for alternative models on {0} ...\nLooking for other configured providers ...",
                         kOnly, host)));
}

TEST_F(Doctor, ASwitchThatCannotBeInstalledFailsAfterTheSettingsChanged) {
  write_provider({"m"});
  server.answer("m", 200);
  ScopedEnv provider("NUVEX_PROVIDER", nullptr);
  auto result = ensure_working_provider(*agent, "no-such-session");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Failed to persist provider config to session");
  EXPECT_EQ(active(), (std::pair<std::optional<std::string>, std::optional<std::string>>{kOnly, "m"}));
}

TEST_F(Doctor, TheTestConfigurationStartsFromTemperatureAndToolShimOnly) {
  ScopedEnv temperature("NUVEX_TEMPERATURE", "0.25");
  ScopedEnv toolshim("NUVEX_TOOLSHIM", "true");
  ScopedEnv max_tokens("NUVEX_MAX_TOKENS", "77");
  auto base = providers::base_model_config_from_user_config("openai", "gpt-x");
  ASSERT_TRUE(base) << base.error().full_message();
  EXPECT_EQ(base->model_name, "gpt-x");
  EXPECT_EQ(base->temperature, 0.25f);
  EXPECT_TRUE(base->toolshim);
  EXPECT_EQ(base->max_tokens, std::nullopt);
  // Completing it for the provider brings in the rest.
  EXPECT_EQ(providers::materialize_model_config("openai", *base)->max_tokens, 77);

  ScopedEnv bad("NUVEX_TEMPERATURE", "-1");
  EXPECT_FALSE(providers::base_model_config_from_user_config("openai", "gpt-x"));
}

TEST(DoctorText, DescribeError) {
  struct Case {
    ProviderError error;
    std::string text;
  } cases[] = {
      {ProviderError::not_configured(), "Provider is not configured. Run `nuvex configure` to set it up."},
      {ProviderError::authentication("401"), kAuthFailed},
      {ProviderError::rate_limit_exceeded("slow down"), "Rate limited — wait a moment and try again."},
      {ProviderError::server_error("502"), "Provider server error — the service may be temporarily down."},
      {ProviderError::network_error("refused"), "Network error — check your internet connection."},
      {ProviderError::endpoint_not_found("no such model"),
       "Model not found — the model name may be wrong for this provider."},
      {ProviderError::credits_exhausted("out", "https://example.test/top-up"),
       "Credits exhausted. Top up at: https://example.test/top-up"},
      {ProviderError::credits_exhausted("out"), "Credits exhausted."},
      {ProviderError::context_length_exceeded("too long"), "Context length exceeded: too long"},
      {ProviderError::request_failed("bad"), "Request failed: bad"},
      {ProviderError::invalid_value("v"), "Invalid value: v"},
      {ProviderError::execution_error("boom"), "Execution error: boom"},
      {ProviderError::refusal("no"), ProviderError::refusal("no").display()},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_error(c.error), c.text) << c.error.debug();
}

// A call the check's bound ended says what it waited for: the host that did
// not answer or refused every connection, or a sign-in nobody made, which
// is no failed key and no network trouble.
TEST(DoctorText, DescribeFailureSaysWhatTheCheckWaitedFor) {
  struct Case {
    ProviderError error;
    std::string text;
  } cases[] = {
      {providers::no_answer_error("127.0.0.1:9"),
       "Network error — check your internet connection. The provider's host 127.0.0.1:9 did not answer within 30s."},
      {providers::refused_error("localhost:11434"),
       "Network error — check your internet connection. The provider's host localhost:11434 refused every "
       "connection."},
      {providers::unmade_sign_in_error(),
       "The sign-in the provider asked for was not made within 30s. Run `nuvex configure` to sign in."},
      {ProviderError::authentication("401"), kAuthFailed},
      {ProviderError::network_error("refused"), "Network error — check your internet connection."},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_failure(c.error), c.text) << c.error.debug();
}

TEST(DoctorText, IsDeveloperPlatformConfig) {
  using config::ExtensionConfig;
  struct Case {
    ExtensionConfig extension;
    bool expected;
  } cases[] = {
      {ExtensionConfig::Builtin{.name = "developer"}, true},
      {ExtensionConfig::Platform{.name = "developer"}, true},
      {ExtensionConfig::Builtin{.name = "developer2"}, false},
      {ExtensionConfig::Platform{.name = "todo"}, false},
      {ExtensionConfig::Stdio{.name = "developer", .cmd = "dev"}, false},
      {ExtensionConfig::StreamableHttp{.name = "developer", .uri = "http://127.0.0.1:9/mcp"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_developer_platform_config(c.extension), c.expected) << c.extension.key();
}

}  // namespace
}  // namespace nuvex::doctor
