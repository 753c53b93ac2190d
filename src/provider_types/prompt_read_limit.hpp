#pragma once

// How much of a prompt, or of text that goes into one (a hint file, a system
// prompt file, a recipe parameter file), is read from a file or a stream.

#include <cstddef>

namespace nuvex::provider_types {

// The widest context window of any model known here (2 Mi tokens) at 32
// bytes a token, eight times what text averages: no text a model can take
// is refused, and no input of any size is held whole to learn that it is too
// large for every model.
inline constexpr std::size_t kPromptReadLimit = std::size_t{64} << 20;

}  // namespace nuvex::provider_types
