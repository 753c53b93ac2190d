#include "cli/session/output/tool_values.hpp"

namespace nuvex::cli::output {

std::string format_scalar_list_item(const base::Json& item) {
  if (item.is_string()) return item.get<std::string>();
  return base::to_compact(item);
}

std::vector<std::size_t> task_dependency_labels(const base::Json* depends_on) {
  std::vector<std::size_t> labels;
  if (depends_on == nullptr || !depends_on->is_array()) return labels;
  for (const auto& item : *depends_on) {
    if (item.is_number_unsigned()) {
      labels.push_back(item.get<std::size_t>() + 1);
    } else if (item.is_number_integer() && item.get<std::int64_t>() >= 0) {
      labels.push_back(static_cast<std::size_t>(item.get<std::int64_t>()) + 1);
    }
  }
  return labels;
}

}  // namespace nuvex::cli::output
