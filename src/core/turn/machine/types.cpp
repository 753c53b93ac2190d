#include "core/turn/machine/types.hpp"

template class nuvex::agent_engine::StateMachine<nuvex::session::Session, nuvex::state_machine::NuvexEffect>;
template class nuvex::agent_engine::InferenceRunner<nuvex::session::Session, nuvex::state_machine::NuvexEffect>;
