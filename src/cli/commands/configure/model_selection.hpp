#pragma once

// Choosing one model of a provider from the names it serves: a short list
// whole, a long one narrowed to the provider's known models or searched by
// part of the name, and always a way to type a name that is not listed.
// Storing the choice is the caller's business.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cli/commands/configure/prompter.hpp"

namespace nuvex::provider_types {
struct ProviderMetadata;
}  // namespace nuvex::provider_types

namespace nuvex::cli::configure {

// The values of the rows that are no model. A served model of exactly such a
// name is taken as that row.
inline constexpr std::string_view kUnlistedModel = "__unlisted__";
inline constexpr std::string_view kSearchAllModels = "search_all";
inline constexpr std::string_view kRefineSearch = "__refine__";
inline constexpr std::string_view kNewSearch = "__new_search__";

// At most this many matches of a search are listed.
inline constexpr std::size_t kModelSearchRows = 30;

// `models` as served, in that order; the metadata gives the known models and
// the default model.
base::Result<std::string> select_model_from_list(Prompter& prompter, const std::vector<std::string>& models,
                                                 const provider_types::ProviderMetadata& metadata);

// Searches `models` by a part of the name in any case until one is chosen
// or typed.
base::Result<std::string> interactive_model_search(Prompter& prompter, const std::vector<std::string>& models,
                                                   std::string_view default_model);

// A typed model name without surrounding blanks; blank answers are refused.
base::Result<std::string> prompt_unlisted_model(Prompter& prompter, std::string_view default_model);

}  // namespace nuvex::cli::configure
