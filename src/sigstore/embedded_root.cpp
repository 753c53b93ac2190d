#include "sigstore/embedded_root.hpp"
#include "sigstore/verify.hpp"

namespace nuvex::sigstore {

std::string_view embedded_trusted_root() {
  for (const auto& f : embedded::files())
    if (f.name == "trusted_root.json") return f.text;
  return {};
}

}  // namespace nuvex::sigstore
