#include "cli/session/output/message_render.hpp"

#include "base/overloaded.hpp"
#include "cli/session/output/markdown.hpp"
#include "cli/session/output/render_support.hpp"
#include "cli/session/output/terminal_text.hpp"
#include "cli/session/output/thinking.hpp"
#include "cli/session/output/tool_render.hpp"

namespace nuvex::cli::output {
namespace {

using conversation::MessageContentBlock;
using conversation::SystemNotificationType;
using term::Style;

constexpr Style kThinkingHeader = Style{}.dim().italic();

std::string thinking_header() { return "\n" + paint(kThinkingHeader, "Thinking:") + "\n"; }

const std::string* top_up_url(const conversation::SystemNotificationContent& notification) {
  if (!notification.data || !notification.data->is_object()) return nullptr;
  auto it = notification.data->find("top_up_url");
  if (it == notification.data->end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::string action_line(const conversation::ActionRequiredData& action) {
  return std::visit(
      base::Overloaded{
          [](const conversation::ToolConfirmationAction& a) {
            return "action_required(tool_confirmation): " + a.tool_name;
          },
          [](const conversation::ElicitationRequestAction& a) { return "action_required(elicitation): " + a.message; },
          [](const conversation::ElicitationResponseAction& a) {
            return "action_required(elicitation_response): " + a.id;
          },
          [](const conversation::ToolConfirmationResponseAction& a) {
            return "action_required(tool_confirmation_response): " + a.id;
          },
      },
      action);
}

bool is_indicator_notification(const MessageContentBlock& block) {
  const auto* n = block.as<conversation::SystemNotificationContent>();
  return n != nullptr && (n->notification_type == SystemNotificationType::ThinkingMessage ||
                          n->notification_type == SystemNotificationType::ProgressMessage);
}

// Every block as a whole message shows it; streamed text and reasoning are
// handled by the caller before this.
void render_block(const MessageContentBlock& block, Theme theme, bool debug) {
  std::visit(base::Overloaded{
                 [&](const mcp::TextContent& text) { print_markdown(text.text, theme); },
                 [&](const mcp::ImageContent& image) {
                   out(clean_terminal_text("Image: [data: " + image.data + ", type: " + image.mime_type + "]") + "\n");
                 },
                 [&](const conversation::ToolRequest& request) { render_tool_request(request, theme, debug); },
                 [&](const conversation::ToolResponse& response) { render_tool_response(response, debug); },
                 [&](const conversation::ThinkingContent& thinking) {
                   if (!should_show_thinking() || thinking.thinking.empty()) return;
                   out(thinking_header());
                   print_markdown(thinking.thinking, theme);
                 },
                 [&](const conversation::RedactedThinkingContent&) {
                   out(thinking_header());
                   print_markdown("Thinking was redacted", theme);
                 },
                 [&](const conversation::ActionRequired& action) {
                   out(clean_terminal_text(action_line(action.data)) + "\n");
                 },
                 [&](const conversation::SystemNotificationContent& notification) {
                   switch (notification.notification_type) {
                     case SystemNotificationType::ThinkingMessage:
                     case SystemNotificationType::ProgressMessage:
                       show_thinking();
                       set_thinking_message(notification.msg);
                       return;
                     case SystemNotificationType::InlineMessage:
                       hide_thinking();
                       out("\n" + paint(Style{}.dim(), "·") + " " + clean_terminal_text(notification.msg) + "\n");
                       return;
                     case SystemNotificationType::CreditsExhausted:
                       render_credits_exhausted_notification(notification);
                       return;
                   }
                 },
                 [&](const conversation::ErrorContent& error) {
                   hide_thinking();
                   out("\n" + paint(Style{}.bold().red(), "error:") + " " + clean_terminal_text(error.message) + "\n");
                 },
                 [&](const auto&) { err("WARNING: Message content type could not be rendered\n"); },
             },
             block.value);
}

bool token_limit_reached(const conversation::Message& message) {
  return message.role == conversation::Role::Assistant && message.metadata.output_token_limit_reached;
}

// Whether the text of a block leaves the cursor inside a line; blocks that
// are not text end their own lines, or print nothing.
std::optional<bool> leaves_line_open(const MessageContentBlock& block) {
  if (const auto* text = block.as<mcp::TextContent>()) {
    if (text->text.empty()) return std::nullopt;
    return !text->text.ends_with('\n');
  }
  if (const auto* thinking = block.as<conversation::ThinkingContent>()) {
    if (!should_show_thinking() || thinking->thinking.empty()) return std::nullopt;
    return !thinking->thinking.ends_with('\n');
  }
  if (block.as<conversation::RedactedThinkingContent>() != nullptr) return true;
  return false;
}

bool ends_inside_line(const conversation::Message& visible) {
  for (auto it = visible.content.rbegin(); it != visible.content.rend(); ++it)
    if (auto open = leaves_line_open(*it)) return *open;
  return false;
}

// Prints what the buffer holds and ends its line, so that a block printed
// next starts on a line of its own.
void end_streamed_text(MarkdownBuffer& buffer) {
  const bool open = buffer.leaves_line_open();
  flush_markdown_buffer_current_theme(buffer);
  if (open) out("\n");
}

}  // namespace

void render_message(const conversation::Message& message, bool debug) {
  if (!message.metadata.user_visible) return;
  conversation::Message visible = message.user_visible_content();
  Theme theme = current_theme();
  for (const auto& block : visible.content) render_block(block, theme, debug);
  if (token_limit_reached(visible)) render_output_token_limit_warning();
}

void render_message_block(const conversation::Message& message, bool debug) {
  if (!message.metadata.user_visible) return;
  conversation::Message visible = message.user_visible_content();
  const bool typed_line = visible.role == conversation::Role::User && !visible.content.empty() &&
                          visible.content.front().as<mcp::TextContent>() != nullptr;
  if (typed_line) out("> ");
  render_message(message, debug);
  if (ends_inside_line(visible)) out("\n");
}

void render_message_streaming(const conversation::Message& message, MarkdownBuffer& buffer, ThinkingStream& stream,
                              bool debug) {
  if (!message.metadata.user_visible) return;
  conversation::Message visible = message.user_visible_content();
  Theme theme = current_theme();
  // The user's own text in a reply is the agent handing back the line typed
  // at the prompt (a command, before its answer). It arrives whole, so it is
  // a paragraph of its own instead of running into the answer.
  const bool echoed_line = visible.role == conversation::Role::User;
  bool echoed_text = false;
  for (const auto& block : visible.content) {
    const auto* thinking = block.as<conversation::ThinkingContent>();
    if (thinking == nullptr && stream.open) {
      std::string rest;
      stream.cleaner.finish(rest);
      if (!rest.empty()) out_direct(Style{}.dim(), rest);
      out("\n");
      stream.open = false;
    }
    if (const auto* text = block.as<mcp::TextContent>()) {
      if (echoed_line) {
        if (!echoed_text) end_streamed_text(buffer);
        print_markdown(text->text, theme);
        echoed_text |= !text->text.empty();
      } else {
        print_markdown_streamed(buffer, text->text, theme);
      }
    } else if (thinking != nullptr) {
      if (!should_show_thinking() || thinking->thinking.empty()) continue;
      flush_markdown_buffer_current_theme(buffer);
      if (!stream.open) {
        out(thinking_header());
        stream.open = true;
      }
      std::string shown;
      stream.cleaner.push(thinking->thinking, shown);
      if (!shown.empty()) out_direct(Style{}.dim(), shown);
    } else if (is_indicator_notification(block)) {
      render_block(block, theme, debug);
    } else {
      flush_markdown_buffer_current_theme(buffer);
      render_block(block, theme, debug);
    }
  }
  if (echoed_text) out(ends_inside_line(visible) ? "\n\n" : "\n");
  if (token_limit_reached(visible)) {
    flush_markdown_buffer_current_theme(buffer);
    render_output_token_limit_warning();
  }
}

void render_text(std::string_view text, std::optional<term::Color> color, bool dim) {
  std::string body = "\n" + std::string(text) + "\n\n";
  if (stdout_is_terminal()) {
    Style style;
    if (color) style = style.color(*color);
    if (dim) style = style.dim();
    out_direct(style, body);
  } else {
    out(body + "\n");
  }
}

void render_error(std::string_view message) {
  out("\n  " + paint(Style{}.bold().red(), "error:") + " " + clean_terminal_text(message) + "\n\n");
}

void render_output_token_limit_warning(term::Stream stream) {
  term::write(stream, "\n" +
                          term::paint_for(stream, Style{}.yellow(),
                                          "Warning: Response reached the model's output-token limit and may be "
                                          "incomplete.") +
                          "\n");
}

void render_credits_exhausted_notification(const conversation::SystemNotificationContent& notification) {
  hide_thinking();
  std::string text =
      "\n" + paint(Style{}.bold().yellow(), "warning:") + " " + clean_terminal_text(notification.msg) + "\n";
  if (const std::string* url = top_up_url(notification)) {
    text += paint(Style{}.dim(), "top up:") + " " + paint(Style{}.cyan(), clean_terminal_text(*url)) + "\n";
  }
  out(text);
}

std::optional<std::string> get_credits_top_up_url(const conversation::Message& message) {
  for (const auto& block : message.content) {
    const auto* n = block.as<conversation::SystemNotificationContent>();
    if (n == nullptr || n->notification_type != SystemNotificationType::CreditsExhausted) continue;
    if (const std::string* url = top_up_url(*n)) return *url;
  }
  return std::nullopt;
}

}  // namespace nuvex::cli::output
