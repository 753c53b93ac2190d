#include "store/config/change_record.hpp"

#include <utility>
#include <vector>

namespace nuvex::config {
namespace {

using base::Json;
using Secrets = std::map<std::string, Json>;

struct Open {
  const Config* config;
  std::weak_ptr<ChangeRecord> record;
};

std::mutex& open_mutex() {
  static std::mutex* const mutex = new std::mutex();
  return *mutex;
}

// Never destroyed: a store may save while other static objects go away.
std::vector<Open>& open_records() {
  static auto* const records = new std::vector<Open>();
  return *records;
}

// The live records of `config`; the caller holds `open_mutex()`.
std::vector<std::shared_ptr<ChangeRecord>> live(const Config& config) {
  auto& records = open_records();
  std::erase_if(records, [](const Open& open) { return open.record.expired(); });
  std::vector<std::shared_ptr<ChangeRecord>> out;
  for (const auto& open : records)
    if (open.config == &config)
      if (auto record = open.record.lock()) out.push_back(std::move(record));
  return out;
}

Json as_object(const Secrets& secrets) {
  Json object = Json::object();
  for (const auto& [key, value] : secrets) object[key] = value;
  return object;
}

}  // namespace

std::set<std::string> ChangeRecord::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

std::set<std::string> ChangeRecord::secrets() const {
  std::lock_guard lock(mutex_);
  return secrets_;
}

void ChangeRecord::note(bool secrets, const Json& before, const Json& after) {
  // A value that is no mapping has no keys.
  static const Json none = Json::object();
  const Json& was = before.is_object() ? before : none;
  const Json& is = after.is_object() ? after : none;
  std::set<std::string> changed;
  for (const auto& [key, value] : was.items())
    if (!is.contains(key) || is.at(key) != value) changed.insert(key);
  for (const auto& [key, _] : is.items())
    if (!was.contains(key)) changed.insert(key);
  std::lock_guard lock(mutex_);
  (secrets ? secrets_ : settings_).merge(changed);
}

std::shared_ptr<const ChangeRecord> record_changes(const Config& config) {
  auto record = std::make_shared<ChangeRecord>();
  std::lock_guard lock(open_mutex());
  open_records().push_back({&config, record});
  return record;
}

bool recording_changes(const Config& config) {
  std::lock_guard lock(open_mutex());
  return !live(config).empty();
}

void note_settings_change(const Config& config, const Json& before, const Json& after) {
  std::lock_guard lock(open_mutex());
  for (const auto& record : live(config)) record->note(false, before, after);
}

void note_secrets_change(const Config& config, const Secrets& before, const Secrets& after) {
  std::lock_guard lock(open_mutex());
  const Json was = as_object(before);
  const Json is = as_object(after);
  for (const auto& record : live(config)) record->note(true, was, is);
}

}  // namespace nuvex::config
