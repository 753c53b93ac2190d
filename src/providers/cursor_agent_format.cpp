#include "providers/cursor_agent_format.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "providers/utils.hpp"

namespace nuvex::providers::cursor_agent {

namespace {

using conversation::Message;
using conversation::NuvexMode;

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Every escape character goes; one that opens a control sequence ("ESC [")
// takes the sequence with it, up to and including its final letter.
std::string strip_escapes(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\x1b') {
      out += line[i];
      continue;
    }
    if (i + 1 < line.size() && line[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < line.size() && !((line[j] >= 'a' && line[j] <= 'z') || (line[j] >= 'A' && line[j] <= 'Z'))) ++j;
      i = j;  // the letter itself, or the end of the line
    }
  }
  return out;
}

bool skipped_heading(std::string_view trimmed) {
  const std::string lower = base::ascii_lower(trimmed);
  for (std::string_view start : {"available models", "no models available", "tip:", "failed to load models"})
    if (lower.starts_with(start)) return true;
  return false;
}

std::string_view strip_punctuation(std::string_view word) {
  auto is_punct = [](char c) { return c == '(' || c == ')' || c == ',' || c == '-' || c == ':'; };
  while (!word.empty() && is_punct(word.front())) word.remove_prefix(1);
  while (!word.empty() && is_punct(word.back())) word.remove_suffix(1);
  return word;
}

bool is_model_name(std::string_view word) {
  if (word.empty() || !(is_ascii_alnum(word.front()) || word.front() == '_')) return false;
  return std::ranges::all_of(
      word, [](char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '/' || c == ':' || c == '_'; });
}

}  // namespace

std::string messages_to_cursor_agent_format(std::string_view system, const std::vector<Message>& messages) {
  std::string out = filter_extensions_from_system_prompt(system);
  out += "\n\n";
  for (const auto& message : messages) {
    out += message.role == conversation::Role::User ? "Human: " : "Assistant: ";
    for (const auto& block : message.content) {
      if (const auto* text = block.as<mcp::TextContent>()) {
        out += text->text;
        out += '\n';
      } else if (const auto* request = block.as<conversation::ToolRequest>()) {
        if (!request->tool_call) continue;
        const auto& arguments = request->tool_call->arguments;
        out += "Tool Use: " + request->tool_call->name +
               " with args: " + (arguments ? "Some(" + base::to_compact(*arguments) + ")" : std::string("None")) + "\n";
      } else if (const auto* response = block.as<conversation::ToolResponse>()) {
        if (!response->tool_result) continue;
        out += "Tool Result: ";
        bool first = true;
        for (const auto& item : response->tool_result->content) {
          const auto* text = std::get_if<mcp::TextContent>(&item);
          if (!text) continue;
          if (!first) out += '\n';
          out += text->text;
          first = false;
        }
        out += '\n';
      }
    }
    out += '\n';
  }
  out += "Assistant: ";
  return out;
}

std::vector<std::string> mode_flags(NuvexMode mode) {
  if (mode == NuvexMode::Auto) return {"--force"};
  return {};
}

std::vector<std::string> build_args(std::string_view model_name, NuvexMode mode) {
  std::vector<std::string> args{"--model", std::string(model_name), "--print", "--output-format", "json"};
  for (auto& flag : mode_flags(mode)) args.push_back(std::move(flag));
  return args;
}

std::string reply_text(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    auto parsed = base::parse_json(line);
    if (!parsed || !parsed->is_object()) continue;
    auto type = parsed->find("type");
    if (type == parsed->end() || !type->is_string() || type->get<std::string>() != "result") continue;
    auto result = parsed->find("result");
    if (result == parsed->end()) return "Raw cursor-agent response: " + line;
    std::string text = result->is_string() ? result->get<std::string>() : std::string();
    if (!text.empty()) return text;
    auto is_error = parsed->find("is_error");
    if (is_error != parsed->end() && is_error->is_boolean() && is_error->get<bool>())
      return "Error: cursor-agent returned an error response";
    return "cursor-agent completed successfully but returned no content";
  }
  std::string all;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) all += '\n';
    all += lines[i];
  }
  return all;
}

std::vector<std::string> parse_cursor_agent_models_output(std::string_view output) {
  std::vector<std::string> models;
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string cleaned = strip_escapes(line);
    const std::string_view trimmed = base::trim_white_space(cleaned);
    if (trimmed.empty() || skipped_heading(trimmed)) continue;
    const auto words = base::split_white_space(trimmed);
    if (words.empty()) continue;
    const std::string_view word = strip_punctuation(words.front());
    if (!is_model_name(word)) continue;
    if (std::ranges::find(models, word) == models.end()) models.emplace_back(word);
  }
  if (!models.empty() && std::ranges::find(models, "auto") == models.end()) models.insert(models.begin(), "auto");
  return models;
}

std::vector<std::string> static_known_models() {
  return {"auto", "composer-2", "composer-2-fast", "composer-2.5", "composer-2.5-fast"};
}

}  // namespace nuvex::providers::cursor_agent
