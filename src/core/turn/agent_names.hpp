#pragma once

// The parts of the session's agent that a turn works with, by the short
// names the turn's code uses. A turn holds the agent; it never owns it.

#include "core/agents/agent.hpp"
#include "core/agents/agent_prompt_state.hpp"
#include "core/agents/agent_slots.hpp"
#include "core/agents/final_output_tool.hpp"
#include "core/agents/large_response_handler.hpp"
#include "core/agents/secret_env.hpp"
#include "core/agents/tool_call_context.hpp"
#include "core/agents/tool_confirmation_coordinator.hpp"
#include "core/agents/tool_confirmation_router.hpp"
#include "core/agents/turn_context_prompt.hpp"
#include "core/agents/types.hpp"

namespace nuvex::turn {

namespace extension = agents::extension;
namespace extension_manager = agents::extension_manager;
namespace final_output_tool = agents::final_output_tool;
namespace large_response_handler = agents::large_response_handler;
namespace mcp_client = agents::mcp_client;
namespace types = agents::types;

using agents::ActiveTurnGuard;
using agents::ActiveTurns;
using agents::Agent;
using agents::AgentConfig;
using agents::AgentPromptState;
using agents::ConfirmationAnswer;
using agents::effective_model_config_for_session;
using agents::FinalOutputSlot;
using agents::FinalOutputTool;
using agents::ModelConfigResolver;
using agents::ModeSlot;
using agents::PromptManager;
using agents::PROVIDER_NOT_SET;
using agents::recipe_response;
using agents::RecipeResponse;
using agents::RetryOutcome;
using agents::RetryTurn;
using agents::secret_environment_names;
using agents::ToolAnnotationSink;
using agents::ToolCallContext;
using agents::ToolCallOutcome;
using agents::ToolCallResult;
using agents::ToolConfirmationCoordinator;
using agents::ToolConfirmationRouter;
using agents::TURN_CONTEXT_TAG;

}  // namespace nuvex::turn
