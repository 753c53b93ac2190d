#pragma once

// The engine's framework as the product instantiates it: over the stored
// session and the product's effects.

#include "agent_engine/inference.hpp"
#include "agent_engine/machine.hpp"
#include "agent_engine/operation.hpp"
#include "agent_engine/session_run.hpp"
#include "core/session/session.hpp"
#include "core/turn/machine/nuvex_effect.hpp"

namespace nuvex::turn::machine {

using NuvexOperation = agent_engine::Operation<session::Session, NuvexEffect>;
using NuvexInference = agent_engine::Inference<session::Session, NuvexEffect>;
using NuvexStep = agent_engine::Step<session::Session, NuvexEffect>;
using NuvexStepResult = agent_engine::StepResult<NuvexEffect>;
using NuvexOperationResult = agent_engine::OperationResult<NuvexEffect>;
using NuvexStateMachine = agent_engine::StateMachine<session::Session, NuvexEffect>;
using NuvexInferenceRunner = agent_engine::InferenceRunner<session::Session, NuvexEffect>;
using NuvexSessionLoader = agent_engine::SessionLoader<session::Session>;
using NuvexEffectHandler = agent_engine::EffectHandler<session::Session, NuvexEffect>;

}  // namespace nuvex::turn::machine

// Built once, in types.cpp.
extern template class nuvex::agent_engine::StateMachine<nuvex::session::Session, nuvex::turn::machine::NuvexEffect>;
extern template class nuvex::agent_engine::InferenceRunner<nuvex::session::Session, nuvex::turn::machine::NuvexEffect>;
