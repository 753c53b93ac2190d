#include "cmdline/matches.hpp"

#include <algorithm>

namespace nuvex::cmdline {

Matches::Matches(const Matches& other)
    : command_(other.command_),
      entries_(other.entries_),
      groups_(other.groups_),
      sub_(other.sub_ ? std::make_unique<Matches>(*other.sub_) : nullptr) {}

Matches& Matches::operator=(const Matches& other) {
  if (this != &other) *this = Matches(other);
  return *this;
}

Matches::~Matches() = default;

const Matches::Entry* Matches::find(std::string_view id) const {
  for (const auto& e : entries_)
    if (e.id == id) return &e;
  return nullptr;
}

Matches::Entry& Matches::entry(std::string_view id) {
  for (auto& e : entries_)
    if (e.id == id) return e;
  entries_.push_back(Entry{.id = std::string(id)});
  return entries_.back();
}

bool Matches::contains(std::string_view id) const {
  const auto* e = find(id);
  return e != nullptr && e->source == ValueSource::CommandLine;
}

std::size_t Matches::count(std::string_view id) const {
  const auto* e = find(id);
  return e != nullptr && e->source == ValueSource::CommandLine ? e->count : 0;
}

std::optional<std::string> Matches::value(std::string_view id) const {
  const auto* e = find(id);
  if (e == nullptr) return std::nullopt;
  for (auto occ = e->occurrences.rbegin(); occ != e->occurrences.rend(); ++occ)
    if (!occ->empty()) return occ->back();
  return std::nullopt;
}

std::vector<std::string> Matches::values(std::string_view id) const {
  std::vector<std::string> out;
  if (const auto* e = find(id))
    for (const auto& occ : e->occurrences) out.insert(out.end(), occ.begin(), occ.end());
  return out;
}

std::vector<std::vector<std::string>> Matches::occurrences(std::string_view id) const {
  const auto* e = find(id);
  return e != nullptr ? e->occurrences : std::vector<std::vector<std::string>>{};
}

ValueSource Matches::source(std::string_view id) const {
  const auto* e = find(id);
  return e != nullptr ? e->source : ValueSource::Absent;
}

bool Matches::group_present(std::string_view group_id) const {
  return std::ranges::find(groups_, group_id) != groups_.end();
}

void Matches::mark_group(std::string_view group_id) {
  if (!group_present(group_id)) groups_.emplace_back(group_id);
}

void Matches::set_subcommand(Matches sub) { sub_ = std::make_unique<Matches>(std::move(sub)); }

}  // namespace nuvex::cmdline
