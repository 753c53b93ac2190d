#include "providers/chatgpt_codex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fakes/openai_sse.hpp"
#include "fakes/recording_server.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "platform/browser.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "providers/check_bound.hpp"
#include "providers/interactive_login.hpp"

namespace nuvex::providers {
namespace {

using base::Json;
using conversation::Message;
using namespace std::chrono_literals;

// The Codex backend: each request answered with the next scripted status
// (200 streams a short reply), the last one repeated.
struct Backend {
  std::vector<int> statuses{200};
  std::size_t next = 0;
  fakes::RecordingServer server{[this](const httplib::Request&, httplib::Response& res, const base::CancellationToken&) {
    const int status = statuses[std::min(next++, statuses.size() - 1)];
    res.status = status;
    if (status == 200)
      res.set_content(fakes::kResponsesStart + fakes::responses_delta("Hel") + fakes::responses_delta("lo") +
                          fakes::kResponsesEnd,
                      "text/event-stream");
    else
      res.set_content(R"({"error":{"message":"no"}})", "application/json");
  }};
};

struct Signed {
  fakes::SettingsRoot root;
  Backend backend;
  testing::ScopedEnv host{"CHATGPT_CODEX_HOST", backend.server.origin().c_str()};
  chatgpt_codex::TokenCache cache = chatgpt_codex::TokenCache::create();
  std::shared_ptr<provider_types::Provider> provider = *ChatGptCodexProvider::from_env({}, std::nullopt);

  void sign_in(std::optional<std::string> account) {
    ASSERT_TRUE(cache.save({"the-access", "r", std::nullopt, std::chrono::system_clock::now() + 1h, account}));
  }
  provider_types::ProviderResult<std::pair<Message, conversation::ProviderUsage>> complete() {
    return provider->complete(provider_types::ModelConfig("gpt-5.5"), "sys", {Message::user().with_text("hi")}, {},
                              {});
  }
};

TEST(ChatGptCodexProvider, StreamsFromTheCodexEndpointWithTheLoginsHeaders) {
  Signed s;
  s.sign_in("acct-1");
  auto reply = session_context::with_session_id(std::optional<std::string>("sess-9"), [&] { return s.complete(); });
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->first.as_concat_text(), "Hello");
  const auto seen = s.backend.server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/backend-api/codex/responses");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer the-access");
  EXPECT_EQ(seen[0].header("chatgpt-account-id"), "acct-1");
  EXPECT_EQ(seen[0].header("agent-session-id"), "sess-9");
  std::vector<std::string> keys;
  for (const auto& [k, v] : seen[0].json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "input", "store", "instructions", "reasoning", "stream"}));

  s.sign_in(std::nullopt);
  ASSERT_TRUE(s.complete());
  EXPECT_EQ(s.backend.server.seen().back().header("chatgpt-account-id"), "<absent>");
}

TEST(ChatGptCodexProvider, RetriesOnlyWhatMayPassAndNeverSignsInUnwatched) {
  struct Case {
    std::vector<int> statuses;
    std::size_t attempts;
    provider_types::ProviderError::Kind kind;
  };
  using Kind = provider_types::ProviderError::Kind;
  const Case cases[] = {
      {{401}, 1, Kind::Authentication},
      {{400}, 1, Kind::RequestFailed},
  };
  for (const auto& c : cases) {
    Signed s;
    s.sign_in("a");
    s.backend.statuses = c.statuses;
    auto reply = s.complete();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), c.kind) << reply.error().display();
    EXPECT_EQ(s.backend.server.seen().size(), c.attempts);
    EXPECT_TRUE(s.cache.has_token());
  }
  Signed s;
  auto reply = s.complete();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "ChatGPT Codex is not signed in. Run `nuvex configure` to sign in, then try again.");
  EXPECT_TRUE(s.backend.server.seen().empty());
  auto models = s.provider->fetch_supported_models({});
  ASSERT_TRUE(models);
  EXPECT_EQ(models->size(), 6u);
  EXPECT_EQ(models->front(), "gpt-5.6-sol");
}

TEST(ChatGptCodexProvider, AFailedSignInKeepsTheStoredLogin) {
  Signed s;
  s.sign_in("keep");
  // Nothing answers the browser; the login cannot even reach the issuer.
  testing::ScopedEnv client("CHATGPT_CODEX_CLIENT_ID", "c");
  testing::ScopedEnv issuer("CHATGPT_CODEX_AUTH_HOST", "http://auth.example.com");
  auto got = s.provider->configure_oauth({});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "OAuth flow failed: CHATGPT_CODEX_AUTH_HOST must use HTTPS unless it targets loopback");
  ASSERT_TRUE(s.cache.load());
  EXPECT_EQ(s.cache.load()->account_id, std::optional<std::string>("keep"));
}

// The doctor's check of a provider whose sign-in waits for a person: no
// request went out, so no host kept it waiting, and the check says the
// sign-in was not made.
TEST(ChatGptCodexProvider, ACheckThatWaitsForASignInNobodyMakesSaysSo) {
  Signed s;
  testing::ScopedEnv issuer("CHATGPT_CODEX_AUTH_HOST", s.backend.server.origin().c_str());
  std::vector<std::string> opened;
  platform::set_browser_opener([&](std::string_view url) -> base::Result<void> {
    opened.emplace_back(url);
    return {};
  });
  const base::TaskLocal<bool>::Scope watched(INTERACTIVE_LOGIN, true);
  auto reply = within_check_bound([&](const base::CancellationToken& bounded) {
    return s.provider->complete(provider_types::ModelConfig("gpt-5.5"), "sys", {Message::user().with_text("hi")}, {},
                                bounded);
  });
  platform::set_browser_opener({});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(is_unmade_sign_in(reply.error())) << reply.error().display();
  EXPECT_EQ(reply.error().display(), unmade_sign_in_error().display());
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_TRUE(s.backend.server.seen().empty());
}

}  // namespace
}  // namespace nuvex::providers
