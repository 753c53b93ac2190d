#pragma once

// Slash commands in a state-machine turn. A turn whose kickoff is the only
// message so far and reads "/name args" is offered, as that command, to the
// operations that may answer commands, in list order; the first answer (or
// error) is the step's. `/status` is answered here.

#include <memory>
#include <string_view>
#include <vector>

#include "core/turn/machine/types.hpp"
#include "provider_types/model_config.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::turn::machine {

inline constexpr std::string_view SLASH_COMMAND_OPERATION = "slash_command";
inline constexpr std::string_view STATUS_OPERATION = "status";

class SlashCommandOperation final : public NuvexOperation {
 public:
  // `held`: the operations a command is offered to, in order (the list's
  // operations after this one, then a status operation).
  explicit SlashCommandOperation(std::vector<std::shared_ptr<NuvexOperation>> held) : held_(std::move(held)) {}

  std::string_view name() const override { return SLASH_COMMAND_OPERATION; }
  // Passes while NUVEX_SLASH_COMMANDS_ENABLED reads false, when the turn
  // has gone past its kickoff, or when the kickoff is no command.
  Result run(const session::Session& session, const conversation::Conversation& conversation,
             agent_engine::Emitter& emitter) override;

 private:
  std::vector<std::shared_ptr<NuvexOperation>> held_;
};

// Answers `/status` (exact name; arguments ignored) with the report for the
// held model and provider and the session's mode and token counts, both the
// command and the report shown to the user only; the turn ends.
class StatusOperation final : public NuvexOperation {
 public:
  StatusOperation(provider_types::ModelConfig model_config, std::shared_ptr<const provider_types::Provider> provider)
      : model_config_(std::move(model_config)), provider_(std::move(provider)) {}

  std::string_view name() const override { return STATUS_OPERATION; }
  Result run(const session::Session&, const conversation::Conversation&, agent_engine::Emitter&) override {
    return NuvexOperationResult();
  }
  Result run_command(std::string_view command, std::string_view args, const session::Session& session,
                     const conversation::Conversation& conversation, agent_engine::Emitter& emitter) override;

 private:
  provider_types::ModelConfig model_config_;
  std::shared_ptr<const provider_types::Provider> provider_;
};

}  // namespace nuvex::turn::machine
