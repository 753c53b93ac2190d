#include "core/agents/prompt_manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "core/agents/turn_context_prompt.hpp"
#include "core/hints/load_hints.hpp"
#include "core/prompt_template/prompt_template.hpp"
#include "provider_types/conversation/text_utils.hpp"
#include "store/config/config.hpp"

namespace nuvex::agents {

using conversation::NuvexMode;
using conversation::sanitize_unicode_tags;

void ExtraSections::insert(std::string key, std::string text) {
  auto it = std::ranges::find(entries_, key, &Entry::first);
  if (it != entries_.end()) {
    it->second = std::move(text);
  } else {
    entries_.emplace_back(std::move(key), std::move(text));
  }
}

bool ExtraSections::remove(std::string_view key) {
  auto it = std::ranges::find(entries_, key, &Entry::first);
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

const std::string* ExtraSections::find(std::string_view key) const {
  auto it = std::ranges::find(entries_, key, &Entry::first);
  return it == entries_.end() ? nullptr : &it->second;
}

std::string prompt_date_time(std::chrono::system_clock::time_point at) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02} {:02}:00 +00:00", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour);
}

PromptManager::PromptManager() : PromptManager(std::chrono::system_clock::now()) {}

PromptManager::PromptManager(std::chrono::system_clock::time_point created)
    : current_date_time_(prompt_date_time(created)) {}

void PromptManager::add_system_prompt_extra(std::string key, std::string text) {
  extra_sections_.insert(std::move(key), std::move(text));
}

bool PromptManager::remove_system_prompt_extra(std::string_view key) { return extra_sections_.remove(key); }

void PromptManager::set_system_prompt_override(std::string text) { override_template_ = std::move(text); }

void PromptManager::clear_system_prompt_override() { override_template_.reset(); }

SystemPromptBuilder PromptManager::builder() const { return SystemPromptBuilder(*this); }

std::string PromptManager::build_system_prompt(const std::filesystem::path& working_dir,
                                               const std::vector<std::pair<std::string, std::string>>& sections,
                                               std::optional<NuvexMode> mode, std::string hints) {
  load_subdirectory_hints(working_dir);
  auto builder = this->builder();
  for (const auto& [key, text] : sections) builder = std::move(builder).with_extra_section(key, text);
  return std::move(builder)
      .with_hints_text(std::move(hints))
      .with_include_extensions(false)
      .with_mode(mode)
      .build();
}

void PromptManager::record_tool_arguments(const std::optional<base::Json>& arguments,
                                          const std::filesystem::path& working_dir) {
  hint_tracker_.record_tool_arguments(arguments, working_dir);
}

bool PromptManager::load_subdirectory_hints(const std::filesystem::path& working_dir) {
  auto sections = hint_tracker_.load_new_hints(working_dir);
  for (auto& [key, text] : sections) extra_sections_.insert(std::move(key), std::move(text));
  return !sections.empty();
}

SystemPromptBuilder SystemPromptBuilder::with_extensions(std::vector<extension::ExtensionInfo> extensions) && {
  extensions_ = std::move(extensions);
  return std::move(*this);
}

SystemPromptBuilder SystemPromptBuilder::with_extension(extension::ExtensionInfo extension) && {
  extensions_.push_back(std::move(extension));
  return std::move(*this);
}

SystemPromptBuilder SystemPromptBuilder::with_extra_section(std::string key, std::string text) && {
  extra_sections_.insert(std::move(key), std::move(text));
  return std::move(*this);
}

SystemPromptBuilder SystemPromptBuilder::with_hints(const std::filesystem::path& working_dir) && {
  return std::move(*this).with_hints_text(hints::load_hints::load_hints(working_dir));
}

SystemPromptBuilder SystemPromptBuilder::with_hints_text(std::string text) && {
  if (!text.empty()) hints_ = std::move(text);
  return std::move(*this);
}

SystemPromptBuilder SystemPromptBuilder::with_enable_subagents(bool enabled) && {
  enable_subagents_ = enabled;
  return std::move(*this);
}

SystemPromptBuilder SystemPromptBuilder::with_code_execution_mode(bool enabled) && {
  code_execution_mode_ = enabled;
  return std::move(*this);
}

SystemPromptBuilder SystemPromptBuilder::with_include_extensions(bool include) && {
  include_extensions_ = include;
  return std::move(*this);
}

SystemPromptBuilder SystemPromptBuilder::with_mode(std::optional<NuvexMode> mode) && {
  mode_ = mode;
  return std::move(*this);
}

std::string SystemPromptBuilder::build() && {
  std::ranges::stable_sort(extensions_, {}, &extension::ExtensionInfo::name);
  base::Json extensions = base::Json::array();
  for (auto& info : extensions_) {
    info.instructions = sanitize_unicode_tags(info.instructions);
    extensions.push_back(extension::to_json(info));
  }

  const NuvexMode mode = mode_ ? *mode_ : config::Config::global().effective_nuvex_mode();

  base::Json::object_t context;
  context["extensions"] = std::move(extensions);
  context["current_date_time"] = manager_->current_date_time();
  context["nuvex_mode"] = std::string(conversation::to_string(mode));
  context["is_autonomous"] = mode == NuvexMode::Auto;
  context["enable_subagents"] = enable_subagents_;
  context["code_execution_mode"] = code_execution_mode_;
  context["include_extensions"] = include_extensions_;
  context["moim_system_prompt_block"] = turn_context_system_prompt();

  const auto& override_template = manager_->system_prompt_override();
  auto rendered = override_template ? prompt_template::render_string(sanitize_unicode_tags(*override_template), context)
                                    : prompt_template::render_template("system.md", context);
  std::string prompt = rendered ? std::move(*rendered) : std::string(FALLBACK_SYSTEM_PROMPT);

  ExtraSections sections = manager_->extra_sections();
  for (const auto& [key, text] : extra_sections_) sections.insert(key, text);
  if (hints_) sections.insert(std::string(HINTS_SECTION_KEY), std::move(*hints_));
  if (mode == NuvexMode::Chat) sections.insert(std::string(CHAT_MODE_SECTION_KEY), std::string(CHAT_MODE_NOTICE));
  if (sections.empty()) return prompt;

  prompt += ADDITIONAL_INSTRUCTIONS_HEADING;
  bool first = true;
  for (const auto& [key, text] : sections) {
    if (!first) prompt += "\n\n";
    first = false;
    prompt += sanitize_unicode_tags(text);
  }
  return prompt;
}

}  // namespace nuvex::agents
