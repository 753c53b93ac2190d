#include "core/turn/machine/register.hpp"

#include <memory>

#include "core/turn/machine/entry_points.hpp"

namespace nuvex::turn::machine {

void register_state_machine_engine() { turn::seam::register_engine(std::make_shared<NuvexEngine>()); }

}  // namespace nuvex::turn::machine
