#pragma once

// Finding a provider in a long list: rows of provider items, a search by
// part of the display name that tolerates typing mistakes, and moving the
// configured provider onto the first page of the provider dialog. Nothing
// here reads or writes settings.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cli/commands/configure/prompter.hpp"
#include "providers/init/registry_cell.hpp"

namespace nuvex::cli::configure {

// One provider as the lists show it.
struct ProviderItem {
  std::string name;   // the registry name, stored as the active provider
  std::string label;  // the display name
  std::string hint;   // the description

  bool operator==(const ProviderItem&) const = default;
};

// The values of the two rows that name no provider; a provider name never
// holds a parenthesis.
inline constexpr std::string_view kSearchAllProviders = "(search all)";
inline constexpr std::string_view kSearchAgain = "(search again)";

// One row per item, in order, the provider name as the row's value.
std::vector<SelectItem> provider_choice_items(const std::vector<ProviderItem>& items);

// Jaro-Winkler similarity of two texts, compared by code point: 1.0 for
// equal texts, 0.0 for texts without a common character; the prefix bonus
// (0.1 per common leading character, at most 4) applies above 0.7.
double jaro_winkler(std::string_view a, std::string_view b);

// The items whose display name resembles `query` (trimmed, not empty), best
// first; equal scores keep the given order. A name holding every word of the
// query always matches; others need a similarity above 0.6. Case is ignored.
std::vector<ProviderItem> fuzzy_filter_provider_items(const std::vector<ProviderItem>& items, std::string_view query);

// Asks for a search text, lists the matches with a "Search again..." row,
// and repeats until a provider is chosen: its name, or the widget's error.
// An empty answer repeats the previous search (all items at first).
base::Result<std::string> search_provider_dialog(Prompter& prompter, const std::vector<ProviderItem>& items);

// When `found` and `index` is not on the first `visible_rows` rows, moves
// that entry to the front; the others keep their order.
void move_selected_item_into_view(providers::init::ProviderListing& entries, bool found, std::size_t index,
                                  std::size_t visible_rows);

}  // namespace nuvex::cli::configure
