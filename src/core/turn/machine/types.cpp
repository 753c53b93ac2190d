#include "core/turn/machine/types.hpp"

template class nuvex::agent_engine::StateMachine<nuvex::session::Session, nuvex::turn::machine::NuvexEffect>;
template class nuvex::agent_engine::InferenceRunner<nuvex::session::Session, nuvex::turn::machine::NuvexEffect>;
