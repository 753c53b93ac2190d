#pragma once

// The provider the state machine's inference step calls. It wraps the
// session's real provider and sends every model call down the classic
// loop's streaming path (tool shim, first-item retry, tracing), adding three
// rules of its own. The messages it is given are the request as the model is
// to see it: the runner has reduced, repaired and merged them already, so
// they are not prepared a second time. Its rules:
//
// - a tool response the unknown-tool operation marked with
//   "nuvex.unclaimed_tool" loses the mark, and when it is a result (not a
//   protocol error) gets the text "Available tools: [<names>]." appended;
// - tool names the model wrote differently are repaired against the tools
//   offered with the call;
// - every assistant message streamed carries the names of the tools offered
//   (note "advertised_tools" of the operation "llm").
//
// The name, the provider-side session, the context limit and model
// information are the wrapped provider's; model listing, credentials, mode
// and thinking-effort changes are not offered through this adapter.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_engine/inference.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/thinking.hpp"

namespace nuvex::turn::machine {

// The metadata key of a tool response no operation claimed.
inline constexpr std::string_view kUnclaimedToolKey = "nuvex.unclaimed_tool";

class NuvexInferenceProvider final : public provider_types::Provider, public agent_engine::TakesRequestMessages {
 public:
  // `thinking_effort` is the configured effort as the turn read it, for a
  // model configuration that names none.
  NuvexInferenceProvider(std::shared_ptr<const provider_types::Provider> provider,
                         std::optional<provider_types::ThinkingEffort> thinking_effort);
  // With the configured effort read now.
  explicit NuvexInferenceProvider(std::shared_ptr<const provider_types::Provider> provider);

  const std::shared_ptr<const provider_types::Provider>& wrapped() const { return provider_; }

  std::string get_name() const override;
  std::optional<std::string> provider_session_id() const override;
  provider_types::ProviderResult<void> resume(std::string_view provider_session_id,
                                              const provider_types::CancellationToken& token) const override;
  // Never fails to start: a provider that cannot start shows up as the
  // stream's error item, as on the classic path.
  provider_types::ProviderResult<provider_types::MessageStream> stream(
      const provider_types::ModelConfig& model_config, std::string_view system,
      const std::vector<provider_types::Message>& messages, const std::vector<mcp::Tool>& tools,
      const provider_types::CancellationToken& token) const override;
  provider_types::ProviderResult<provider_types::MessageStream> stream_taking(
      const provider_types::ModelConfig& model_config, std::string_view system,
      std::vector<provider_types::Message> messages, const std::vector<mcp::Tool>& tools,
      const provider_types::CancellationToken& token) const override;
  std::size_t get_context_limit(std::string_view model_name, std::optional<std::size_t> explicit_limit,
                                const provider_types::CancellationToken& token) const override;
  // The wrapped provider's probe, since its limit is the one asked.
  std::move_only_function<void(const provider_types::CancellationToken&)> context_limit_probe(
      std::string_view model_name, std::optional<std::size_t> explicit_limit) const override;
  provider_types::ProviderResult<std::vector<std::string>> fetch_supported_models(
      const provider_types::CancellationToken& token) const override;
  provider_types::ModelInfo fetch_model_info(std::string_view model_name,
                                             const provider_types::CancellationToken& token) const override;
  bool skip_canonical_filtering() const override { return false; }
  bool manages_own_context() const override { return false; }
  bool uses_local_session_naming() const override { return false; }
  bool supports_builtin_tools() const override { return true; }
  // The replies are the wrapped provider's, so they break where its do.
  bool may_break_replies_mid_text(const provider_types::ModelConfig& model_config) const override;
  provider_types::ThinkingEffortSupport thinking_effort_support() const override;

 private:
  std::shared_ptr<const provider_types::Provider> provider_;
  std::optional<provider_types::ThinkingEffort> thinking_effort_;
};

// "Available tools: [a, b]." over the names, sorted byte-wise, each once.
std::string available_tools_hint(const std::vector<mcp::Tool>& tools);

// The messages as the adapter sends them: unclaimed marks removed, the hint
// `hint` appended to marked results.
std::vector<provider_types::Message> without_unclaimed_marks(const std::vector<provider_types::Message>& messages,
                                                             std::string_view hint);

}  // namespace nuvex::turn::machine
