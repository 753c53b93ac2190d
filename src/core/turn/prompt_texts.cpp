#include "core/turn/prompt_texts.hpp"

#include <fmt/format.h>

#include <utility>

namespace nuvex::turn {

namespace {

std::string_view role_name(conversation::Role role) { return role == conversation::Role::User ? "User" : "Assistant"; }

}  // namespace

std::string prompt_extension_not_found(std::string_view extension) {
  return fmt::format("Extension '{}' not found", extension);
}

std::string prompt_not_found(std::string_view name) { return fmt::format("Prompt '{}' not found", name); }

std::string prompt_listing_text(const PromptListing& prompts) {
  if (prompts.empty()) return std::string(NO_PROMPTS_AVAILABLE);
  std::string text = "Available prompts:\n\n";
  for (const auto& [extension, list] : prompts) {
    text += fmt::format("**{}**:\n", extension);
    for (const auto& prompt : list) text += fmt::format("  - {}\n", prompt.name);
    text += '\n';
  }
  return text;
}

bool narrow_prompt_listing(PromptListing& prompts, std::string_view extension) {
  auto it = prompts.find(std::string(extension));
  if (it == prompts.end()) return false;
  auto only = prompts.extract(it);
  prompts.clear();
  prompts.insert(std::move(only));
  return true;
}

std::pair<const std::string*, const mcp::Prompt*> find_prompt(const PromptListing& prompts, std::string_view name) {
  for (const auto& [extension, list] : prompts)
    for (const auto& prompt : list)
      if (prompt.name == name) return {&extension, &prompt};
  return {nullptr, nullptr};
}

std::string prompt_info(const mcp::Prompt& prompt, std::string_view extension) {
  std::string text = fmt::format("**Prompt: {}**\n\n", prompt.name);
  if (prompt.description) text += fmt::format("Description: {}\n\n", *prompt.description);
  text += fmt::format("Extension: {}\n\n", extension);
  if (!prompt.arguments.empty()) {
    text += "Arguments:\n";
    for (const auto& argument : prompt.arguments) {
      text += "  - " + argument.name;
      if (argument.description) text += ": " + *argument.description;
      text += '\n';
    }
  }
  return text;
}

std::string prompt_role_mismatch(conversation::Role expected, std::size_t position, conversation::Role found) {
  return fmt::format("Expected {} message at position {}, but found {}", role_name(expected), position,
                     role_name(found));
}

conversation::Role expected_prompt_role(std::size_t position) {
  return position % 2 == 0 ? conversation::Role::User : conversation::Role::Assistant;
}

base::Json prompt_arguments(std::span<const std::string_view> words) {
  std::map<std::string, std::string> pairs;
  for (std::string_view word : words) {
    const std::size_t equals = word.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view value = word.substr(equals + 1);
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    pairs[std::string(word.substr(0, equals))] = std::string(value);
  }
  base::Json arguments = base::Json::object();
  for (auto& [key, value] : pairs) arguments[key] = std::move(value);
  return arguments;
}

}  // namespace nuvex::turn
