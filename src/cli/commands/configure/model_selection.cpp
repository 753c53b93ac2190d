#include "cli/commands/configure/model_selection.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::cli::configure {

namespace {

constexpr std::string_view kSelectModel = "Select a model:";

SelectItem model_row(const std::string& name, std::string hint = {}) { return {name, name, std::move(hint)}; }
SelectItem unlisted_row() { return {std::string(kUnlistedModel), "Enter a model not listed...", ""}; }
SelectItem new_search_row() {
  return {std::string(kNewSearch), "Start a new search...", "Enter a different search term"};
}

}  // namespace

base::Result<std::string> select_model_from_list(Prompter& prompter, const std::vector<std::string>& models,
                                                 const provider_types::ProviderMetadata& metadata) {
  std::vector<SelectItem> rows;
  if (models.size() <= 10) {
    for (const auto& name : models) rows.push_back(model_row(name));
  } else {
    std::vector<std::string> recommended;
    for (const auto& known : metadata.known_models)
      if (std::ranges::find(models, known.name) != models.end()) recommended.push_back(known.name);
    if (recommended.empty()) return interactive_model_search(prompter, models, metadata.default_model);
    rows.push_back({std::string(kSearchAllModels), "Search all models...", "Search complete model list"});
    for (const auto& name : recommended) rows.push_back(model_row(name, "Recommended"));
  }
  rows.push_back(unlisted_row());

  const std::string chosen = NUVEX_TRY(prompter.select(kSelectModel, rows));
  if (chosen == kUnlistedModel) return prompt_unlisted_model(prompter, metadata.default_model);
  if (models.size() > 10 && chosen == kSearchAllModels)
    return interactive_model_search(prompter, models, metadata.default_model);
  return chosen;
}

base::Result<std::string> interactive_model_search(Prompter& prompter, const std::vector<std::string>& models,
                                                   std::string_view default_model) {
  std::string previous;
  for (;;) {
    (void)prompter.clear_screen();
    (void)prompter.log(LogKind::Info,
                       "\U0001F50D " + std::to_string(models.size()) + " models available. Type to filter.");
    InputOptions input;
    input.placeholder = "e.g., gpt, sonnet, llama, qwen";
    input.required = false;
    if (!previous.empty()) input.default_value = previous;
    const std::string answer = NUVEX_TRY(prompter.input("Filtering models, press Enter to search", input));
    previous = std::string(base::trim_white_space(answer));

    std::vector<const std::string*> matches;
    const std::string query = base::to_lower(previous);
    for (const auto& name : models)
      if (query.empty() || base::to_lower(name).find(query) != std::string::npos) matches.push_back(&name);

    if (matches.empty()) {
      const std::string chosen = NUVEX_TRY(
          prompter.select("No matching models. What would you like to do?", {new_search_row(), unlisted_row()}));
      if (chosen == kUnlistedModel) return prompt_unlisted_model(prompter, default_model);
      previous.clear();
      continue;
    }

    std::vector<SelectItem> rows;
    if (matches.size() > kModelSearchRows) {
      rows.push_back({std::string(kRefineSearch),
                      "Refine search to see more (showing " + std::to_string(kModelSearchRows) + " of " +
                          std::to_string(matches.size()) + " results)",
                      "Too many matches"});
    } else {
      rows.push_back(new_search_row());
    }
    for (std::size_t i = 0; i < matches.size() && i < kModelSearchRows; ++i) rows.push_back(model_row(*matches[i]));
    rows.push_back(unlisted_row());

    const std::string chosen = NUVEX_TRY(prompter.select(kSelectModel, rows));
    if (chosen == kRefineSearch) continue;
    if (chosen == kNewSearch) {
      previous.clear();
      continue;
    }
    if (chosen == kUnlistedModel) return prompt_unlisted_model(prompter, default_model);
    return chosen;
  }
}

base::Result<std::string> prompt_unlisted_model(Prompter& prompter, std::string_view default_model) {
  InputOptions input;
  input.placeholder = std::string(default_model);
  input.validate = [](std::string_view text) -> std::optional<std::string> {
    if (base::trim_white_space(text).empty()) return "Please enter a model name";
    return std::nullopt;
  };
  const std::string answer = NUVEX_TRY(prompter.input("Enter the model name:", input));
  return std::string(base::trim_white_space(answer));
}

}  // namespace nuvex::cli::configure
