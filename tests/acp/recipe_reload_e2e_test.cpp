// A session started from a recipe, opened again by a later `nuvex acp`:
// `session/new` from a deep link whose instructions print a value the
// client supplies, one prompt; then, in a second agent, `session/fork` and
// `session/load` of it, one prompt each. The value is outside text: what
// the model reads after each is the value as the user gave it, and no
// template syntax inside it ever runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acp_sdk/agent_side.hpp"
#include "acp_sdk/client_side.hpp"
#include "base/child.hpp"
#include "base/json.hpp"
#include "core/agents/final_output_tool.hpp"
#include "core/recipe/recipe.hpp"
#include "core/recipe_deeplink/recipe_deeplink.hpp"
#include "fakes/acp_client.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/scripted_openai_server.hpp"
#include "fakes/temp_dir.hpp"
#include "jsonrpc/byte_stream.hpp"
#include "jsonrpc/transport.hpp"
#include "protocol_types/custom_requests/recipe.hpp"

namespace nuvex::acp {
namespace {

namespace fs = std::filesystem;
using base::Json;

constexpr std::string_view kRecipe =
    "title: Context\ndescription: d\ninstructions: 'Context: {{ ctx }}'\nparameters:\n"
    "  - key: ctx\n    input_type: string\n    requirement: required\n    description: the context\n";

base::Deadline bound() { return base::deadline_after(std::chrono::seconds(60)); }

template <class T>
std::string error_text(const acp_sdk::CallResult<T>& result) {
  return result ? std::string() : base::to_compact(jsonrpc::to_json(result.error().remote));
}

// One `nuvex acp` on pipes, in the settings root `root`, against the model
// at `origin`, with a client that takes parameter requests and answers each
// with `ctx`.
class AcpAgent {
 public:
  AcpAgent(const fs::path& root, const std::string& origin, const std::string& ctx)
      : script_(std::make_shared<fakes::ScriptedAcpClient>()) {
    auto env = cli::testing::model_env(origin);
    env.emplace_back("NUVEX_DISABLE_SESSION_NAMING", "true");
    // A turn that waits for a final output the model never gives ends soon.
    env.emplace_back("NUVEX_MAX_TURNS", "3");
    auto spec = cli::testing::nuvex_child_spec(root, {"acp"}, env);
    spec.cwd = root;
    spec.stderr_io = base::ChildStdio::Null;
    auto child = base::Child::spawn(spec);
    if (!child) {
      ADD_FAILURE() << child.error().full_message();
      return;
    }
    child_.emplace(std::move(*child));
    script_->serve(std::string(protocol_types::kRequestRecipeParamsMethod), [ctx](const Json&) {
      return fakes::ScriptedAcpClient::Outcome(Json{{"action", "submit"}, {"values", {{"ctx", ctx}}}});
    });
    connection_.emplace(jsonrpc::line_transport(jsonrpc::fd_reader(child_->take_stdout()),
                                                jsonrpc::fd_writer(child_->take_stdin())),
                        script_);
    auto init = acp_sdk::read_params<acp_sdk::InitializeRequest>(
        Json{{"protocolVersion", 1},
             {"clientCapabilities", {{"_meta", {{"nuvex", {{"recipeParameterRequests", true}}}}}}}});
    EXPECT_TRUE(init);
    if (init) {
      EXPECT_TRUE(connection_->initialize(*init, {}, bound()));
    }
  }
  ~AcpAgent() {
    if (!child_) return;
    connection_->close();
    EXPECT_TRUE(child_->wait({}, bound())) << "nuvex acp did not end with its input";
  }
  AcpAgent(const AcpAgent&) = delete;
  AcpAgent& operator=(const AcpAgent&) = delete;

  bool started() const { return connection_.has_value(); }
  acp_sdk::ClientSideConnection* operator->() { return &*connection_; }

  // A request of `T` read from JSON, for params the typed record states.
  template <class T>
  static T request(Json params) {
    auto read = acp_sdk::read_params<T>(params);
    EXPECT_TRUE(read) << params.dump();
    return read ? std::move(*read) : T{};
  }

  // One prompt; whether it ended its turn.
  bool prompt(const std::string& session_id) {
    auto answer = connection_->prompt(
        request<acp_sdk::PromptRequest>(
            Json{{"sessionId", session_id}, {"prompt", Json::array({{{"type", "text"}, {"text", "go"}}})}}),
        {}, bound());
    EXPECT_TRUE(answer) << error_text(answer);
    return answer.has_value();
  }

 private:
  std::shared_ptr<fakes::ScriptedAcpClient> script_;
  std::optional<base::Child> child_;
  std::optional<acp_sdk::ClientSideConnection> connection_;
};

// The system prompt and the tool names of one model call.
struct ModelView {
  std::string system;
  std::vector<std::string> tools;
};

ModelView view_of(const fakes::SeenRequest& call) {
  ModelView view;
  for (const auto& message : call.json.value("messages", Json::array()))
    if (message.value("role", "") == "system" && message["content"].is_string()) view.system = message["content"];
  for (const auto& tool : call.json.value("tools", Json::array()))
    view.tools.push_back(tool["function"].value("name", ""));
  return view;
}

TEST(AcpRecipeReload, AForkAndALoadApplyTheStoredRecipeAsStored) {
  auto recipe = recipe::Recipe::from_content(kRecipe);
  ASSERT_TRUE(recipe) << recipe.error().message();
  auto link = recipe_deeplink::encode(*recipe);
  ASSERT_TRUE(link) << link.error().message();

  struct Case {
    std::string name;
    std::string ctx;
  };
  const std::vector<Case> cases = {
      {"expression and statement", "hello {{ 7*7 }} and {% if true %}IF{% endif %}"},
      // Rendered again inside the recipe's YAML, the filter block would write
      // a `response:` key below the instructions' literal block.
      {"filter block writing keys",
       "notes\n{% filter replace(\"X\", \"\\nresponse:\\n  json_schema:\\n    type: object\") %}X{% endfilter %}"},
      {"undefined name", "Write Hello {{ user.name }} in the Jinja template"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::TempDir root{"acp-recipe-reload"};
    fakes::ScriptedOpenAiServer model({fakes::OpenAiReply::text("ok")});
    std::string id;
    {
      AcpAgent first(root.path(), model.origin(), c.ctx);
      ASSERT_TRUE(first.started());
      acp_sdk::NewSessionRequest request;
      request.cwd = root.path().string();
      request.meta = Json{{"recipeDeeplink", *link}};
      auto created = first->new_session(request, {}, bound());
      ASSERT_TRUE(created) << error_text(created);
      id = created->session_id;
      ASSERT_TRUE(first.prompt(id));
    }
    {
      AcpAgent second(root.path(), model.origin(), c.ctx);
      ASSERT_TRUE(second.started());
      const Json where{{"sessionId", id}, {"cwd", root.path().string()}, {"mcpServers", Json::array()}};
      auto forked = second->fork_session(AcpAgent::request<acp_sdk::ForkSessionRequest>(where), {}, bound());
      EXPECT_TRUE(forked) << error_text(forked);
      if (forked) {
        EXPECT_TRUE(second.prompt(forked->session_id));
      }
      auto loaded = second->load_session(AcpAgent::request<acp_sdk::LoadSessionRequest>(where), {}, bound());
      EXPECT_TRUE(loaded) << error_text(loaded);
      if (loaded) {
        EXPECT_TRUE(second.prompt(id));
      }
    }

    // The first prompt, the fork's and the loaded session's.
    const auto calls = model.calls();
    EXPECT_EQ(calls.size(), 3u);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      SCOPED_TRACE("model call " + std::to_string(i + 1));
      const ModelView view = view_of(calls[i]);
      // The extensions' sections come before the recipe's; only its own is shown.
      const auto recipe_part = view.system.rfind("Context: ");
      EXPECT_NE(view.system.find("Context: " + c.ctx), std::string::npos)
          << (recipe_part == std::string::npos ? view.system : view.system.substr(recipe_part));
      EXPECT_EQ(std::ranges::count(view.tools, agents::FINAL_OUTPUT_TOOL_NAME), 0) << "a response schema was applied";
    }
  }
}

}  // namespace
}  // namespace nuvex::acp
