#include "cli/session/output/tool_render.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "cli/session/output/render_support.hpp"
#include "cli/session/output/terminal_text.hpp"
#include "cli/session/output/tool_values.hpp"
#include "provider_types/conversation/text_utils.hpp"
#include "store/config/config.hpp"
#include "store/config/paths.hpp"

namespace nuvex::cli::output {
namespace {

using base::Json;
using term::Style;

constexpr Style kDim = Style{}.dim();
constexpr std::string_view kMarker = "▸";
constexpr std::size_t kOutputHeadLines = 10;
constexpr std::size_t kOutputMaxLines = 20;

thread_local std::optional<bool> SHOW_FULL_TOOL_OUTPUT;

std::string_view extension_display(std::string_view extension) {
  return extension == "code_execution" ? std::string_view("Code Mode") : extension;
}

const Json* member(const Json* args, std::string_view key) {
  if (args == nullptr || !args->is_object()) return nullptr;
  auto it = args->find(key);
  return it == args->end() ? nullptr : &*it;
}

const Json* arguments_of(const conversation::ToolRequest& request) {
  if (!request.tool_call || !request.tool_call->arguments) return nullptr;
  return &*request.tool_call->arguments;
}

// One labelled line of a special rendering: label and value both dim.
void print_label_line(std::string_view label, std::string_view value) {
  out("    " + paint(kDim, label) + " " + paint(kDim, clean_terminal_text(value)) + "\n");
}

// Every argument but the listed keys, at depth 1.
void print_params_except(const Json* args, std::initializer_list<std::string_view> skipped, bool debug) {
  if (args == nullptr || !args->is_object()) return;
  Json rest = Json::object();
  for (const auto& [key, value] : args->items()) {
    bool skip = false;
    for (auto s : skipped) skip |= key == s;
    if (!skip) rest[key] = value;
  }
  print_params(&rest, 1, debug);
}

const Json* non_empty_tool_graph(const Json* args) {
  const Json* graph = member(args, "tool_graph");
  return graph != nullptr && graph->is_array() && !graph->empty() ? graph : nullptr;
}

std::string tool_call_count(std::size_t n) { return fmt::format("{} tool call{}", n, n == 1 ? "" : "s"); }

void print_tool_graph_entries(const Json& graph) {
  std::string text;
  std::size_t number = 0;
  for (const auto& entry : graph) {
    if (!entry.is_object()) continue;
    ++number;
    auto tool = entry.find("tool");
    auto description = entry.find("description");
    std::string line = fmt::format(
        "{}. {} {}", number, tool != entry.end() && tool->is_string() ? tool->get<std::string>() : "unknown",
        description != entry.end() && description->is_string() ? description->get<std::string>() : std::string());
    auto depends_on = entry.find("depends_on");
    auto labels = task_dependency_labels(depends_on == entry.end() ? nullptr : &*depends_on);
    if (!labels.empty()) line += fmt::format(" (uses {})", fmt::join(labels, ", "));
    text += "    " + paint(kDim, clean_terminal_text(line)) + "\n";
  }
  out(text);
}

void render_tool_graph(const Json* args, const Json& graph, bool debug) {
  out("\n  " + paint(kDim, std::string(kMarker) + " execute " + tool_call_count(graph.size())) + "\n");
  print_tool_graph_entries(graph);
  if (debug) {
    if (const Json* code = member(args, "code"); code != nullptr && code->is_string() && !code->empty()) {
      out(clean_terminal_text(code->get<std::string>()) + "\n");
    }
  }
  out("\n");
}

void render_file_request(std::string_view name, const Json* args, bool debug) {
  print_tool_header(name);
  if (const Json* path = member(args, "path"); path != nullptr && path->is_string()) {
    print_label_line("path", display_path(path->get<std::string>(), debug));
  }
  print_params_except(args, {"path"}, debug);
  out("\n");
}

void render_delegation_request(std::string_view name, const Json* args, bool debug) {
  print_tool_header(name);
  if (args != nullptr && args->is_object()) {
    if (const Json* source = member(args, "source"); source != nullptr && source->is_string()) {
      print_label_line("source", source->get<std::string>());
    }
    if (const Json* instructions = member(args, "instructions"); instructions != nullptr && instructions->is_string()) {
      std::string text = instructions->get<std::string>();
      print_label_line("instructions", debug ? text : conversation::safe_truncate(text, 100));
    }
    if (const Json* parameters = member(args, "parameters"); parameters != nullptr && parameters->is_object()) {
      out("    " + paint(kDim, "parameters") + ":\n");
      print_params(parameters, 2, debug);
    }
    print_params_except(args, {"instructions", "parameters", "source"}, debug);
  }
  out("\n");
}

void render_generic_request(std::string_view name, const Json* args, bool debug) {
  print_tool_header(name);
  print_params(args, 1, debug);
  out("\n");
}

double minimum_priority() {
  auto value = config::Config::global().get_param<double>("NUVEX_CLI_MIN_PRIORITY");
  return value ? *value : 0.0;
}

bool shown_to_user(const std::optional<mcp::Annotations>& annotations, double min_priority) {
  if (annotations && annotations->audience) {
    bool user = false;
    for (auto role : *annotations->audience) user |= role == mcp::Role::User;
    if (!user) return false;
  }
  double priority = annotations && annotations->priority ? *annotations->priority : 0.0;
  return priority >= min_priority;
}

void print_tool_output(std::string_view text) {
  if (text.empty()) return;
  if (!stdout_is_terminal()) {
    // As it came, but whatever follows starts on a line of its own.
    out_direct(text);
    if (!text.ends_with('\n')) out_direct("\n");
    return;
  }
  auto lines = text_lines(text);
  if (!show_full_tool_output() && lines.size() > kOutputMaxLines) {
    for (std::size_t i = 0; i < kOutputHeadLines; ++i) print_tool_output_line(lines[i]);
    std::string note = fmt::format("... ({} lines hidden, /r to show all)", lines.size() - kOutputMaxLines);
    out("    " + paint(kDim.italic(), note) + "\n");
    for (std::size_t i = lines.size() - kOutputHeadLines; i < lines.size(); ++i) print_tool_output_line(lines[i]);
    return;
  }
  for (auto line : lines) print_tool_output_line(line);
}

}  // namespace

bool show_full_tool_output() {
  if (!SHOW_FULL_TOOL_OUTPUT) {
    auto value = config::Config::global().get_param<bool>("NUVEX_SHOW_FULL_OUTPUT");
    SHOW_FULL_TOOL_OUTPUT = value ? *value : false;
  }
  return *SHOW_FULL_TOOL_OUTPUT;
}

void set_show_full_tool_output(bool on) { SHOW_FULL_TOOL_OUTPUT = on; }

std::string display_path(std::string_view path, bool debug) {
  if (debug) return std::string(path);
  std::string shown(path);
  if (auto home = config::Paths::home_dir()) {
    std::string prefix = home->native();
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    if (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/') {
      shown = "~/" + std::string(path.substr(prefix.size() + 1));
    }
  }
  std::vector<std::string_view> parts;
  std::string_view rest = shown;
  while (true) {
    std::size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (shown.size() <= 60 || parts.size() <= 3) return shown;
  std::string out(parts.front());
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (i + 2 < parts.size()) {
      if (parts[i].empty()) continue;
      auto first = base::decode_code_point(parts[i], 0);
      out += "/" + std::string(parts[i].substr(0, first.size));
    } else {
      out += "/" + std::string(parts[i]);
    }
  }
  return out;
}

void print_tool_header(std::string_view tool_name) {
  std::string name = clean_terminal_text(tool_name);
  auto parts = conversation::ToolNameParts::from(name);
  std::string header = "  " + paint(kDim, kMarker) + " " + paint(kDim, parts.tool_name);
  if (parts.extension_name) header += " " + paint(kDim.magenta(), extension_display(*parts.extension_name));
  out("\n  " + paint(kDim, repeat("─", 40)) + "\n" + header + "\n");
}

void print_params(const Json* args, std::size_t depth, bool debug) {
  if (args == nullptr || !args->is_object() || args->empty()) return;
  std::string indent;
  for (std::size_t i = 0; i < depth; ++i) indent += "    ";
  for (const auto& [raw_key, value] : args->items()) {
    std::string key = clean_terminal_text(raw_key);
    if (value.is_array()) {
      bool nested = false;
      for (const auto& element : value) nested |= element.is_array() || element.is_object();
      if (nested) {
        out(indent + paint(kDim, key) + ":\n");
        for (const auto& element : value) {
          if (element.is_object()) {
            out(indent + "    - \n");
            print_params(&element, depth + 2, debug);
          } else {
            out(indent + "    - " + clean_terminal_text(base::to_compact(element)) + "\n");
          }
        }
        continue;
      }
      std::vector<std::string> items;
      for (const auto& element : value) items.push_back(format_scalar_list_item(element));
      print_value_with_prefix(indent + term::paint_for(term::Stream::Out, kDim, key) + ": ",
                              Json(fmt::format("{}", fmt::join(items, ", "))), debug);
    } else if (value.is_object()) {
      out(indent + paint(kDim, key) + ":\n");
      print_params(&value, depth + 1, debug);
    } else {
      print_value_with_prefix(indent + term::paint_for(term::Stream::Out, kDim, key) + ": ", value, debug);
    }
  }
}

void print_value_with_prefix(std::string_view prefix, const Json& value, bool debug) {
  out_direct(prefix);
  std::string text;
  Style style;
  if (value.is_string()) {
    text = clean_terminal_text(value.get<std::string>());
    style = Style{}.green();
    auto width = stdout_terminal_width();
    if (width && !debug && !show_full_tool_output()) {
      std::size_t used = term::display_width(prefix);
      std::size_t room = *width > used ? *width - used : 0;
      if (base::count_code_points(text) > room) {
        text = room < 3 ? "..." : conversation::safe_truncate(text, room);
      }
    }
  } else if (value.is_null()) {
    text = "null";
    style = kDim;
  } else {
    text = base::to_compact(value);
    style = Style{}.yellow();
  }
  out(paint(style, text) + "\n");
}

void render_todo_request(const conversation::ToolRequest& request) {
  if (!request.tool_call) return;
  print_tool_header(request.tool_call->name);
  if (const Json* content = member(arguments_of(request), "content"); content != nullptr && content->is_string()) {
    print_label_line("content", content->get<std::string>());
  }
  out("\n");
}

void render_tool_request(const conversation::ToolRequest& request, Theme theme, bool debug) {
  if (!request.tool_call) {
    // On a line of its own, as a call's box is: its result follows.
    std::string text = request.tool_call.error().display();
    if (!text.ends_with('\n')) text += '\n';
    print_markdown(text, theme);
    return;
  }
  const std::string& name = request.tool_call->name;
  const Json* args = arguments_of(request);
  if (name == "load") return;
  if (name == "edit" || name == "write") return render_file_request(name, args, debug);
  if (name == "delegate" || name == "subagent") return render_delegation_request(name, args, debug);
  if (name == "todo__todo_write") return render_todo_request(request);
  if (name == "execute_code" || name == "execute_typescript") {
    if (const Json* graph = non_empty_tool_graph(args)) return render_tool_graph(args, *graph, debug);
  }
  render_generic_request(name, args, debug);
}

std::string format_subagent_tool_call_message(std::string_view subagent_id, std::string_view tool_name) {
  std::size_t underscore = subagent_id.rfind('_');
  std::string_view short_id = underscore == std::string_view::npos ? subagent_id : subagent_id.substr(underscore + 1);
  auto parts = conversation::ToolNameParts::from(tool_name);
  std::string text = "[subagent:" + std::string(short_id) + "] " + std::string(parts.tool_name);
  if (parts.extension_name) text += " | " + std::string(extension_display(*parts.extension_name));
  return text;
}

void render_subagent_tool_call(std::string_view subagent_id, std::string_view tool_name, const Json* args, bool debug) {
  if (tool_name == "code_execution__execute_typescript") {
    if (const Json* graph = non_empty_tool_graph(args)) {
      std::size_t underscore = subagent_id.rfind('_');
      std::string_view short_id =
          underscore == std::string_view::npos ? subagent_id : subagent_id.substr(underscore + 1);
      out("\n  " +
          paint(kDim, clean_terminal_text(std::string(kMarker) + " [subagent:" + std::string(short_id) +
                                          "] execute_typescript " + tool_call_count(graph->size()))) +
          "\n");
      print_tool_graph_entries(*graph);
      out("\n");
      return;
    }
  }
  out("\n  " + paint(kDim, kMarker) + " " +
      paint(kDim, clean_terminal_text(format_subagent_tool_call_message(subagent_id, tool_name))) + "\n");
  print_params(args, 1, debug);
  out("\n");
}

void print_tool_output_line(std::string_view line) { out("    " + paint(kDim, sanitize_terminal_line(line)) + "\n"); }

void render_tool_response(const conversation::ToolResponse& response, bool debug) {
  if (!response.tool_result) {
    out("    " + paint(Style{}.red().dim(), clean_terminal_text(response.tool_result.error().display())) + "\n");
    return;
  }
  double min_priority = minimum_priority();
  for (const auto& item : response.tool_result->content) {
    if (!shown_to_user(mcp::annotations_of(item), min_priority)) continue;
    if (debug) {
      // JSON escapes every control character, so the dump is safe as it is.
      out(base::to_pretty(mcp::to_json(item)) + "\n");
      continue;
    }
    if (const auto* text = std::get_if<mcp::TextContent>(&item)) print_tool_output(text->text);
  }
}

}  // namespace nuvex::cli::output
