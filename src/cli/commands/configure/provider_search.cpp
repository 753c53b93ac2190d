#include "cli/commands/configure/provider_search.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/utf8.hpp"

namespace nuvex::cli::configure {

namespace {

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto cp = base::decode_code_point(text, pos);
    out.push_back(cp.value);
    pos += cp.size;
  }
  return out;
}

double jaro(const std::vector<char32_t>& a, const std::vector<char32_t>& b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  if (a.size() == 1 && b.size() == 1) return a[0] == b[0] ? 1.0 : 0.0;

  const std::size_t range = std::max(a.size(), b.size()) / 2 - 1;
  std::vector<bool> a_matched(a.size()), b_matched(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i > range ? i - range : 0;
    const std::size_t hi = std::min(b.size(), i + range + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      if (b_matched[j] || a[i] != b[j]) continue;
      a_matched[i] = b_matched[j] = true;
      ++matches;
      break;
    }
  }
  if (matches == 0) return 0.0;

  std::size_t transpositions = 0;
  for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  transpositions /= 2;

  const double m = static_cast<double>(matches);
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
          (m - static_cast<double>(transpositions)) / m) /
         3.0;
}

}  // namespace

std::vector<SelectItem> provider_choice_items(const std::vector<ProviderItem>& items) {
  std::vector<SelectItem> rows;
  rows.reserve(items.size());
  for (const auto& item : items) rows.push_back({item.name, item.label, item.hint});
  return rows;
}

double jaro_winkler(std::string_view a, std::string_view b) {
  const auto ca = code_points(a);
  const auto cb = code_points(b);
  double similarity = jaro(ca, cb);
  if (similarity > 0.7) {
    std::size_t prefix = 0;
    while (prefix < 4 && prefix < ca.size() && prefix < cb.size() && ca[prefix] == cb[prefix]) ++prefix;
    similarity += 0.1 * static_cast<double>(prefix) * (1.0 - similarity);
  }
  return similarity;
}

std::vector<ProviderItem> fuzzy_filter_provider_items(const std::vector<ProviderItem>& items, std::string_view query) {
  const std::string lowered_query = base::to_lower(query);
  const auto words = base::split_white_space(lowered_query);
  std::vector<std::pair<double, const ProviderItem*>> kept;
  for (const auto& item : items) {
    const std::string label = base::to_lower(item.label);
    const bool every_word =
        std::ranges::all_of(words, [&](std::string_view word) { return label.find(word) != std::string::npos; });
    const double score = jaro_winkler(label, lowered_query) + (every_word ? 1.0 : 0.0);
    if (score > 0.6) kept.emplace_back(score, &item);
  }
  std::ranges::stable_sort(kept, [](const auto& x, const auto& y) {
    return std::strong_order(x.first, y.first) == std::strong_ordering::greater;
  });
  std::vector<ProviderItem> out;
  out.reserve(kept.size());
  for (const auto& [score, item] : kept) out.push_back(*item);
  return out;
}

base::Result<std::string> search_provider_dialog(Prompter& prompter, const std::vector<ProviderItem>& items) {
  std::string previous;
  for (;;) {
    InputOptions input;
    input.placeholder = "e.g., OpenAI, Anthropic, local";
    input.required = false;
    if (!previous.empty()) input.default_value = previous;
    const std::string answer = NUVEX_TRY(prompter.input("Search model providers", input));
    previous = std::string(base::trim_white_space(answer));

    const auto results = previous.empty() ? items : fuzzy_filter_provider_items(items, previous);
    if (results.empty()) {
      (void)prompter.log(LogKind::Warning, "No matching providers. Try a different search term.");
      continue;
    }
    auto rows = provider_choice_items(results);
    rows.push_back({std::string(kSearchAgain), "Search again...", "Enter a different search term"});
    SelectOptions list;
    list.max_rows = 10;
    const std::string chosen = NUVEX_TRY(prompter.select("Which model provider should we use?", rows, list));
    if (chosen != kSearchAgain) return chosen;
  }
}

void move_selected_item_into_view(providers::init::ProviderListing& entries, bool found, std::size_t index,
                                  std::size_t visible_rows) {
  if (!found || index < visible_rows) return;
  std::rotate(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(index),
              entries.begin() + static_cast<std::ptrdiff_t>(index) + 1);
}

}  // namespace nuvex::cli::configure
