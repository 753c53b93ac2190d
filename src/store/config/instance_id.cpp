#include "store/config/instance_id.hpp"

#include <filesystem>
#include <system_error>

#include "base/file.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "store/config/paths.hpp"

namespace nuvex::config::instance_id {

std::string load_or_create() {
  const auto path = Paths::in_state_dir("instance_id");
  if (auto text = base::read_file(path)) {
    const std::string_view id = base::trim_white_space(*text);
    if (!id.empty()) return std::string(id);
  }
  std::string id = base::uuid_v4();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  (void)base::write_file_atomically(path, id, base::FileMode::UmaskDefault);
  return id;
}

const std::string& instance_id() {
  static const std::string id = load_or_create();
  return id;
}

}  // namespace nuvex::config::instance_id
