#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/loopback_server.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "providers/avian.hpp"
#include "providers/gondola.hpp"
#include "providers/xai.hpp"
#include "store/config/config_error.hpp"

namespace nuvex::providers {
namespace {

using conversation::Message;
using provider_types::ConfigKey;
using provider_types::ModelConfig;
using provider_types::Provider;
using provider_types::ProviderMetadata;
using ProviderResult = base::Result<std::shared_ptr<Provider>>;

struct Kind {
  const char* name;
  std::function<ProviderMetadata()> metadata;
  std::function<ProviderResult(std::optional<provider_types::TlsConfig>, const ProviderSettings&)> from_env;
  const char* key_setting;
  const char* host_setting;
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"xai", XaiProvider::metadata, XaiProvider::from_env, "XAI_API_KEY", "XAI_HOST"},
      {"avian", AvianProvider::metadata, AvianProvider::from_env, "AVIAN_API_KEY", "AVIAN_HOST"},
      {"gondola", GondolaProvider::metadata, GondolaProvider::from_env, "GONDOLA_API_KEY", "GONDOLA_HOST"},
  };
  return all;
}

// Settings from fixed maps; every key read is recorded.
struct FakeSettings {
  std::map<std::string, config::ConfigResult<std::string>> secrets;
  std::map<std::string, config::ConfigResult<std::string>> params;
  std::vector<std::string> reads;

  ProviderSettings settings() {
    auto lookup = [this](const std::map<std::string, config::ConfigResult<std::string>>& from) {
      return [this, &from](std::string_view key) -> config::ConfigResult<std::string> {
        reads.emplace_back(key);
        auto it = from.find(std::string(key));
        if (it == from.end()) return std::unexpected(config::ConfigError::not_found(std::string(key)));
        return it->second;
      };
    };
    return {lookup(secrets), lookup(params)};
  }
};

struct Seen {
  std::string path;
  std::string authorization;
  std::string session;
  std::string body;
};

// Answers every Chat Completions request with one streamed text piece.
class FakeService {
 public:
  FakeService()
      : server_([this](httplib::Server& s, const base::CancellationToken&) {
          s.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            {
              std::lock_guard lk(mu_);
              seen_.push_back({req.path, req.get_header_value("Authorization"),
                               req.get_header_value("agent-session-id"), req.body});
            }
            res.set_content(
                "data: {\"id\":\"c1\",\"model\":\"m1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"ok\"}}]}"
                "\n\ndata: [DONE]\n\n",
                "text/event-stream");
          });
        }) {}

  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::string origin() const { return server_.origin(); }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
  fakes::LoopbackServer server_;
};

std::string reply_text(const Provider& provider, std::string_view model) {
  auto stream = session_context::with_session_id("sess-1", [&] {
    return provider.stream(ModelConfig(std::string(model)), "sys", {Message::user().with_text("hi")}, {}, {});
  });
  if (!stream) return "<error: " + stream.error().display() + ">";
  std::string text;
  while (auto item = stream->next()) {
    if (!item->has_value()) return "<error: " + item->error().display() + ">";
    if ((*item)->first) text += (*item)->first->as_concat_text();
  }
  return text;
}

TEST(HostedProviders, ConfiguredHostAndKeyReachTheRequest) {
  for (const auto& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    FakeService service;
    FakeSettings fake;
    fake.secrets.emplace(kind.key_setting, std::string("key-") + kind.name);
    fake.params.emplace(kind.host_setting, service.origin() + "/v1");

    auto provider = kind.from_env(std::nullopt, fake.settings());
    ASSERT_TRUE(provider.has_value()) << provider.error().message();
    EXPECT_EQ((*provider)->get_name(), kind.name);
    EXPECT_EQ(reply_text(**provider, "some-model"), "ok");

    const auto seen = service.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/v1/chat/completions");
    EXPECT_EQ(seen[0].authorization, std::string("Bearer key-") + kind.name);
    EXPECT_EQ(seen[0].session, "sess-1");
    const auto body = base::Json::parse(seen[0].body);
    EXPECT_EQ(body["model"], "some-model");
    EXPECT_EQ(body["stream"], true);
  }
}

TEST(HostedProviders, ProcessSettingsComeFromTheEnvironment) {
  const fakes::SettingsRoot settings_root;
  FakeService service;
  const std::string host = service.origin() + "/v1";
  testing::ScopedEnv key("XAI_API_KEY", "env-key");
  testing::ScopedEnv host_env("XAI_HOST", host.c_str());

  auto provider = XaiProvider::from_env(std::nullopt);
  ASSERT_TRUE(provider.has_value()) << provider.error().message();
  EXPECT_EQ(reply_text(**provider, "grok-4.5"), "ok");
  ASSERT_EQ(service.seen().size(), 1u);
  EXPECT_EQ(service.seen()[0].authorization, "Bearer env-key");
}

TEST(HostedProviders, KeyFailuresEndCreationWithTheStoreError) {
  for (const auto& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    {
      FakeSettings fake;
      // Unreadable TLS material would fail the client; the key is checked
      // before any client is built.
      auto provider = kind.from_env(provider_types::TlsConfig{}.with_ca_cert("/nonexistent/ca.pem"), fake.settings());
      ASSERT_FALSE(provider.has_value());
      EXPECT_EQ(provider.error().message(), std::string("Configuration value not found: ") + kind.key_setting);
    }
    {
      FakeSettings fake;
      fake.secrets.emplace(kind.key_setting, std::unexpected(config::ConfigError::keyring("locked")));
      auto provider = kind.from_env(std::nullopt, fake.settings());
      ASSERT_FALSE(provider.has_value());
      EXPECT_EQ(provider.error().message(), "Failed to access keyring: locked");
    }
  }
}

TEST(HostedProviders, UnreadableHostFallsBackButBadTlsFails) {
  for (const auto& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    FakeSettings fake;
    fake.secrets.emplace(kind.key_setting, "k");
    fake.params.emplace(kind.host_setting, std::unexpected(config::ConfigError::deserialize("not text")));
    EXPECT_TRUE(kind.from_env(std::nullopt, fake.settings()).has_value());
    EXPECT_EQ(fake.reads, (std::vector<std::string>{kind.key_setting, kind.host_setting}));

    auto bad_tls = kind.from_env(provider_types::TlsConfig{}.with_ca_cert("/nonexistent/ca.pem"), fake.settings());
    ASSERT_FALSE(bad_tls.has_value());
    EXPECT_TRUE(bad_tls.error().full_message().starts_with("Failed to read CA certificate: "))
        << bad_tls.error().full_message();
  }
}

std::vector<std::string> model_names(const ProviderMetadata& m) {
  std::vector<std::string> out;
  for (const auto& model : m.known_models) out.push_back(model.name);
  return out;
}

TEST(HostedProviders, MetadataTable) {
  struct Expected {
    const char* display_name;
    const char* default_model;
    const char* description_start;
    std::optional<const char*> group;
  };
  const std::vector<Expected> expected = {
      {"xAI", "grok-4.5", "Grok models from xAI", "additional"},
      {"Avian", "deepseek/deepseek-v3.2", "Cost-effective inference API", std::nullopt},
      {"Gondola", "deepseek-v4-flash", "Pay-per-request inference via Venice AI", "default"},
  };
  for (std::size_t i = 0; i < kinds().size(); ++i) {
    const auto& kind = kinds()[i];
    const auto& want = expected[i];
    SCOPED_TRACE(kind.name);
    const auto m = kind.metadata();
    EXPECT_EQ(m.name, kind.name);
    EXPECT_EQ(m.display_name, want.display_name);
    EXPECT_EQ(m.default_model, want.default_model);
    EXPECT_TRUE(m.description.starts_with(want.description_start)) << m.description;
    EXPECT_TRUE(m.model_doc_link.starts_with("https://")) << m.model_doc_link;

    ASSERT_EQ(m.config_keys.size(), 2u);
    EXPECT_EQ(m.config_keys[0], ConfigKey(kind.key_setting, true, true, std::nullopt, true));
    const auto& host = m.config_keys[1];
    EXPECT_EQ(host.name, kind.host_setting);
    EXPECT_FALSE(host.required || host.secret || host.primary);
    ASSERT_TRUE(host.default_value.has_value());
    EXPECT_TRUE(host.default_value->starts_with("https://") && host.default_value->ends_with("/v1"))
        << *host.default_value;

    if (!want.group) {
      EXPECT_FALSE(m.setup.has_value());
      continue;
    }
    ASSERT_TRUE(m.setup.has_value());
    EXPECT_EQ(m.setup->category, canonical::ProviderSetupCategory::Model);
    EXPECT_FALSE(m.setup->acp);
    EXPECT_EQ(m.setup->setup_method, canonical::ProviderSetupMethod::SingleApiKey);
    EXPECT_EQ(canonical::to_string(m.setup->group), *want.group);
  }

  EXPECT_EQ(XaiProvider::metadata().known_models, provider_types::known_models_from_registry("xai"));
  EXPECT_FALSE(XaiProvider::metadata().setup->docs_url.has_value());
  EXPECT_EQ(model_names(AvianProvider::metadata()),
            (std::vector<std::string>{"deepseek/deepseek-v3.2", "moonshotai/kimi-k2.5", "z-ai/glm-5",
                                      "minimax/minimax-m2.5"}));
  const auto gondola = GondolaProvider::metadata();
  EXPECT_EQ(model_names(gondola),
            (std::vector<std::string>{"claude-opus-5", "claude-sonnet-5", "deepseek-v3.2", "deepseek-v4-flash",
                                      "deepseek-v4-pro", "e2ee-deepseek-v4-flash", "e2ee-qwen3-6-35b-a3b", "kimi-k2-5",
                                      "kimi-k3", "llama-3.3-70b", "qwen3-235b-a22b-instruct-2507"}));
  EXPECT_EQ(gondola.setup->docs_url, gondola.model_doc_link);
}

}  // namespace
}  // namespace nuvex::providers
