#include "core/turn/machine/catalogue.hpp"

#include <algorithm>

namespace nuvex::turn::machine {

std::optional<std::size_t> catalogue_position(std::string_view name) {
  const auto it = std::ranges::find(OPERATION_ORDER, name);
  if (it == OPERATION_ORDER.end()) return std::nullopt;
  return static_cast<std::size_t>(it - OPERATION_ORDER.begin());
}

base::Result<std::vector<NuvexStep>> catalogue_steps(std::vector<std::shared_ptr<NuvexOperation>> operations,
                                                     std::shared_ptr<NuvexInference> inference) {
  std::array<std::shared_ptr<NuvexOperation>, OPERATION_ORDER.size()> slots;
  for (auto& operation : operations) {
    const std::string name(operation->name());
    const auto position = catalogue_position(name);
    if (!position) return base::fail("operation '" + name + "' is not in the catalogue");
    if (slots[*position]) return base::fail("operation '" + name + "' is listed twice");
    slots[*position] = std::move(operation);
  }
  std::vector<NuvexStep> steps;
  for (auto& slot : slots)
    if (slot) steps.push_back(NuvexStep::operation(std::move(slot)));
  steps.push_back(NuvexStep::inference(std::move(inference)));
  return steps;
}

}  // namespace nuvex::turn::machine
