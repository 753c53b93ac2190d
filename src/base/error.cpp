#include "base/error.hpp"

namespace nuvex::base {

std::string Error::full_message() const {
  std::string out;
  for (const auto& l : chain_) {
    if (!out.empty()) out += ": ";
    out += l.message;
  }
  return out;
}

}  // namespace nuvex::base
