#pragma once

#include <cstddef>
#include <span>

namespace nuvex::tokenizer {

// The o200k_base vocabulary in the layout of cmake/bpe_asset.py, embedded in
// the library at build time; defined by the generated o200k_asset.cpp.
std::span<const std::byte> o200k_asset();

}  // namespace nuvex::tokenizer
