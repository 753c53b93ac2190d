#include "json_schema/node.hpp"

namespace nuvex::json_schema::detail {

void PropertyTable::add(std::string name, NodeId node) {
  index_.emplace(name, static_cast<std::uint32_t>(entries_.size()));
  entries_.push_back({std::move(name), node});
}

const NamedNode* PropertyTable::find(std::string_view name) const {
  if (entries_.size() <= kScanLimit) {
    for (const auto& e : entries_)
      if (e.name == name) return &e;
    return nullptr;
  }
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &entries_[it->second];
}

}  // namespace nuvex::json_schema::detail
