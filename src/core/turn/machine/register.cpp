#include "core/turn/machine/register.hpp"

#include <memory>

#include "core/turn/machine/entry_points.hpp"

namespace nuvex::state_machine {

void register_state_machine_engine() { turn::state_machine::register_engine(std::make_shared<NuvexEngine>()); }

}  // namespace nuvex::state_machine
