#pragma once

// The system prompt of every model call. `PromptManager` is the per-agent
// state it is made from: named extra sections that recipes, front ends and
// hint loading add, an optional replacement template, the hour the agent was
// created and the sub-directory hint tracker. A `SystemPromptBuilder`, made
// fresh for each call while the manager is locked, gathers what changes from
// call to call and renders "system.md" (or the replacement) before appending
// the extra sections.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "core/agents/extension/extension_info.hpp"
#include "core/hints/subdirectory_hints.hpp"
#include "provider_types/conversation/permission.hpp"

namespace nuvex::agents {

inline constexpr std::string_view ADDITIONAL_INSTRUCTIONS_HEADING = "\n\n# Additional Instructions:\n\n";
inline constexpr std::string_view HINTS_SECTION_KEY = "hints";
inline constexpr std::string_view CHAT_MODE_SECTION_KEY = "chat_mode";
inline constexpr std::string_view CHAT_MODE_NOTICE =
    "Right now you are in the chat only mode, no access to any tool use and system.";
// What the model gets when neither the registered template nor the
// replacement can be rendered.
inline constexpr std::string_view FALLBACK_SYSTEM_PROMPT =
    "You are a general-purpose AI agent called nuvex, created by Tarsk";

// Keyed texts in the order their keys were first inserted.
class ExtraSections {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Replaces the text of an existing key in its place; a new key goes last.
  void insert(std::string key, std::string text);
  // True when the key was there; the other keys keep their order.
  bool remove(std::string_view key);
  const std::string* find(std::string_view key) const;

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

// "%Y-%m-%d %H:00 %:z" of `at` in UTC: the hour only, offset "+00:00".
std::string prompt_date_time(std::chrono::system_clock::time_point at);

class SystemPromptBuilder;

class PromptManager {
 public:
  // Created now; the hint file names are read now too.
  PromptManager();
  explicit PromptManager(std::chrono::system_clock::time_point created);

  void add_system_prompt_extra(std::string key, std::string text);
  bool remove_system_prompt_extra(std::string_view key);
  void set_system_prompt_override(std::string text);
  // The built-in template applies again.
  void clear_system_prompt_override();

  const ExtraSections& extra_sections() const { return extra_sections_; }
  const std::string& current_date_time() const { return current_date_time_; }
  const std::optional<std::string>& system_prompt_override() const { return override_template_; }

  // Borrows this manager until built; build it while the manager is locked.
  SystemPromptBuilder builder() const;

  // For the engine that does not drive a builder itself: loads new
  // sub-directory hints into this manager first, then builds without
  // extensions, with `sections` added for this build only. `hints` is the
  // working folder's hint text (`hints::load_hints::load_hints`), which the
  // caller reads once per turn.
  std::string build_system_prompt(const std::filesystem::path& working_dir,
                                  const std::vector<std::pair<std::string, std::string>>& sections,
                                  std::optional<conversation::NuvexMode> mode, std::string hints);

  void record_tool_arguments(const std::optional<base::Json>& arguments, const std::filesystem::path& working_dir);
  // Adds the hint sections of newly touched sub-directories; true when any.
  bool load_subdirectory_hints(const std::filesystem::path& working_dir);

 private:
  ExtraSections extra_sections_;
  std::string current_date_time_;
  hints::SubdirectoryHintTracker hint_tracker_;
  std::optional<std::string> override_template_;
};

class SystemPromptBuilder {
 public:
  explicit SystemPromptBuilder(const PromptManager& manager) : manager_(&manager) {}

  SystemPromptBuilder with_extensions(std::vector<extension::ExtensionInfo> extensions) &&;
  SystemPromptBuilder with_extension(extension::ExtensionInfo extension) &&;
  // Applies to this build only; a key the manager has takes this text here.
  SystemPromptBuilder with_extra_section(std::string key, std::string text) &&;
  // The project and global hint files of `working_dir`; hints already set
  // stay when those give no text.
  SystemPromptBuilder with_hints(const std::filesystem::path& working_dir) &&;
  // The same with the text `hints::load_hints::load_hints` gave before.
  SystemPromptBuilder with_hints_text(std::string text) &&;
  SystemPromptBuilder with_enable_subagents(bool enabled) &&;
  SystemPromptBuilder with_code_execution_mode(bool enabled) &&;
  SystemPromptBuilder with_include_extensions(bool include) &&;
  // None reads the setting NUVEX_MODE at build time, auto when unreadable.
  SystemPromptBuilder with_mode(std::optional<conversation::NuvexMode> mode) &&;

  // Never fails: a template that cannot be rendered gives the fallback text.
  std::string build() &&;

 private:
  const PromptManager* manager_;
  std::vector<extension::ExtensionInfo> extensions_;
  ExtraSections extra_sections_;
  std::optional<std::string> hints_;
  bool enable_subagents_ = false;
  bool code_execution_mode_ = false;
  bool include_extensions_ = true;
  std::optional<conversation::NuvexMode> mode_;
};

}  // namespace nuvex::agents
