#include "store/config/experiments.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "store/config/config.hpp"

namespace nuvex::config {

namespace {

constexpr std::string_view kKey = "experiments";

// No experiment is offered at present; names stored by earlier versions are
// not carried forward.
constexpr std::array<std::string_view, 0> kKnownExperiments{};

std::map<std::string, bool> read_known() {
  auto stored = Config::global().get_param<std::map<std::string, bool>>(kKey);
  if (!stored) return {};
  std::erase_if(*stored, [](const auto& entry) {
    return std::ranges::find(kKnownExperiments, entry.first) == kKnownExperiments.end();
  });
  return std::move(*stored);
}

}  // namespace

std::vector<std::pair<std::string, bool>> ExperimentManager::get_all() {
  auto known = read_known();
  return {known.begin(), known.end()};
}

base::Result<void> ExperimentManager::set_enabled(std::string_view name, bool enabled) {
  auto switches = read_known();
  switches.insert_or_assign(std::string(name), enabled);
  const auto& config = Config::global();
  auto saved = config.update_settings([&](Mapping& values) -> ConfigResult<bool> {
    // Unknown names go, but a value that holds no switches at all is the
    // user's to mend rather than ours to replace.
    if (auto stored = values.find(kKey); stored != values.end() && !stored->is_null()) {
      if (auto read = base::read_json_value<std::map<std::string, bool>>(*stored); !read)
        return std::unexpected(unreadable_setting(config, kKey, read.error().message()));
    }
    values[std::string(kKey)] = base::to_json_value(switches);
    return true;
  });
  if (!saved) return std::unexpected(saved.error().into_error());
  return {};
}

}  // namespace nuvex::config
