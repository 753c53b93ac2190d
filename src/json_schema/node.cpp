#include "json_schema/node.hpp"

namespace nuvex::json_schema::detail {
namespace {

std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

}  // namespace

void PropertyTable::add(std::string name, NodeId node) {
  entries_.push_back({std::move(name), node});
  if (entries_.size() <= kScanLimit) return;
  if (entries_.size() * 2 > slots_.size()) {
    rehash();
    return;
  }
  std::size_t mask = slots_.size() - 1;
  std::size_t slot = fnv1a(entries_.back().name) & mask;
  while (slots_[slot] != kEmpty) slot = (slot + 1) & mask;
  slots_[slot] = static_cast<std::uint32_t>(entries_.size() - 1);
}

void PropertyTable::rehash() {
  std::size_t size = 16;
  while (size < entries_.size() * 2) size *= 2;
  slots_.assign(size, kEmpty);
  for (std::uint32_t i = 0; i < entries_.size(); ++i) {
    std::size_t slot = fnv1a(entries_[i].name) & (size - 1);
    while (slots_[slot] != kEmpty) slot = (slot + 1) & (size - 1);
    slots_[slot] = i;
  }
}

const NamedNode* PropertyTable::find(std::string_view name) const {
  if (slots_.empty()) {
    for (const auto& e : entries_)
      if (e.name == name) return &e;
    return nullptr;
  }
  std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = fnv1a(name) & mask; slots_[slot] != kEmpty; slot = (slot + 1) & mask)
    if (entries_[slots_[slot]].name == name) return &entries_[slots_[slot]];
  return nullptr;
}

}  // namespace nuvex::json_schema::detail
