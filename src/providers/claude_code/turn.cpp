#include "providers/claude_code/turn.hpp"

#include <algorithm>
#include <cstdint>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "base/overloaded.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "providers/claude_code/stream_reader.hpp"

namespace nuvex::providers::claude_code {

namespace {

using base::Json;
using conversation::Message;
using conversation::MessageContentBlock;
using provider_types::MessageStreamChunk;
using provider_types::MessageStreamItem;
using provider_types::ProviderError;

std::string join_lines(const std::vector<std::string>& parts) { return fmt::format("{}", fmt::join(parts, "\n")); }

Json text_block(std::string text) { return Json{{"type", "text"}, {"text", std::move(text)}}; }

// A message's text and image blocks, each text block starting with the
// speaker's prefix.
void append_message_blocks(const Message& message, std::vector<Json>& out) {
  const std::string_view prefix = message.role == conversation::Role::User ? "Human: " : "Assistant: ";
  std::vector<std::string> parts;
  auto flush = [&] {
    if (parts.empty()) return;
    out.push_back(text_block(std::string(prefix) + join_lines(parts)));
    parts.clear();
  };
  for (const auto& block : message.content) {
    std::visit(base::Overloaded{
                   [&](const mcp::TextContent& text) { parts.push_back(text.text); },
                   [&](const conversation::ToolRequest& request) {
                     if (request.tool_call)
                       parts.push_back(fmt::format("[tool_use: {} id={}]", request.tool_call->name, request.id));
                   },
                   [&](const conversation::ToolResponse& response) {
                     if (!response.tool_result) return;
                     std::vector<std::string> texts;
                     for (const auto& item : response.tool_result->content)
                       if (const auto* text = std::get_if<mcp::TextContent>(&item)) texts.push_back(text->text);
                     parts.push_back(fmt::format("[tool_result id={}] {}", response.id, join_lines(texts)));
                   },
                   [&](const mcp::ImageContent& image) {
                     flush();
                     out.push_back(Json{{"type", "image"},
                                        {"source",
                                         {{"type", "base64"}, {"media_type", image.mime_type}, {"data", image.data}}}});
                   },
                   [](const auto&) {},
               },
               block.value);
  }
  flush();
}

std::size_t newest_user_index(const std::vector<Message>& messages) {
  for (std::size_t i = messages.size(); i > 0; --i)
    if (messages[i - 1].role == conversation::Role::User) return i - 1;
  return messages.size();
}

struct Question {
  std::string request_id;
  Json input;
  std::string tool_use_id;
  base::OneshotReceiver<PermissionConfirmation> answer;
};

class Turn {
 public:
  Turn(std::shared_ptr<ProcessCell> cell, std::shared_ptr<PendingPermissions> permissions, TurnRequest request)
      : cell_(std::move(cell)), permissions_(std::move(permissions)), request_(std::move(request)),
        message_id_(base::uuid_v4()) {}

  std::optional<MessageStreamItem> next(const base::CancellationToken& token) {
    for (;;) {
      switch (stage_) {
        case Stage::Start:
          if (auto item = start(token)) return item;
          if (stage_ == Stage::Start) return std::nullopt;  // cancelled before it could begin
          break;
        case Stage::Reading:
          if (auto item = read(token)) return item;
          if (stage_ == Stage::Reading) return std::nullopt;  // cancelled
          break;
        case Stage::Waiting:
          if (!answer_question(token)) return std::nullopt;
          break;
        case Stage::Ending:
          return finish();
        case Stage::Done:
          return std::nullopt;
      }
    }
  }

 private:
  enum class Stage { Start, Reading, Waiting, Ending, Done };

  CliProcess& process() { return *cell_->process; }

  std::optional<MessageStreamItem> fail(ProviderError error) {
    stage_ = Stage::Done;
    hold_.release();
    return MessageStreamItem(std::unexpected(std::move(error)));
  }

  std::optional<MessageStreamItem> start(const base::CancellationToken& token) {
    // A pull cancelled part-way through the start keeps the gate for the next.
    if (!hold_) hold_ = cell_->gate.acquire(token);
    if (!hold_) return std::nullopt;
    if (!cell_->process) return fail(ProviderError::request_failed("Claude CLI process terminated unexpectedly"));
    auto& p = process();
    permissions_->refuse_all([&](const std::string& id) {
      // The program may be gone; the turn finds out when it writes its own line.
      (void)p.child.write(cancelled_answer_line(id), token);
    });
    if (p.response_pending) p.drain_pending_response(token);
    if (token.is_cancelled()) return std::nullopt;
    if (request_.model != p.current_model) {
      auto switched = p.send_control_request(ControlRequestBody::set_model(request_.model), token);
      if (!switched) return fail(std::move(switched).error());
      p.current_model = request_.model;
      p.set_model_pending = true;
    }
    const std::string& line = p.has_context ? request_.user_line : request_.fresh_user_line;
    if (auto written = p.child.write(line, token); !written)
      return fail(ProviderError::request_failed(fmt::format("Failed to write to stdin: {}", written.error().message())));
    if (auto written = p.child.write("\n", token); !written)
      return fail(ProviderError::request_failed(
          fmt::format("Failed to write newline to stdin: {}", written.error().message())));
    p.has_context = true;
    p.response_pending = true;
    created_ = base::unix_now_seconds();
    stage_ = Stage::Reading;
    return std::nullopt;
  }

  void end_with(std::optional<ProviderError> error) {
    pending_error_ = std::move(error);
    stage_ = Stage::Ending;
  }

  std::optional<MessageStreamItem> read(const base::CancellationToken& token) {
    auto& p = process();
    for (;;) {
      auto line = p.child.next_line(token);
      if (!line) {
        if (line.error().stop == cli::ReadStop::Cancelled) return std::nullopt;
        // The rest of the output can no longer be cut into lines, or the
        // program was ended as hung: the next turn needs a new program.
        p.dead = true;
        if (line.error().stop == cli::ReadStop::Silent)
          end_with(ProviderError::request_failed(cli::silent_program_text(kLabel, p.child.program(), line.error().message)));
        else
          end_with(
              ProviderError::request_failed(fmt::format("Failed to read streaming output: {}", line.error().message)));
        return std::nullopt;
      }
      if (!*line) {
        p.response_pending = false;
        p.dead = true;
        end_with(ProviderError::request_failed("Claude CLI process terminated unexpectedly"));
        return std::nullopt;
      }
      auto read = reader_.read(**line);
      switch (read.kind) {
        case StreamLine::Kind::Skip: break;
        case StreamLine::Kind::Text: {
          auto message =
              Message::assistant().with_id(message_id_).with_content(MessageContentBlock::text(std::move(read.text)));
          message.created = created_;
          return MessageStreamItem(MessageStreamChunk{std::move(message), std::nullopt});
        }
        case StreamLine::Kind::System:
          if (p.set_model_pending) {
            base::log::debug("set_model resolved", {{"model", read.model.value_or("")}});
            p.set_model_pending = false;
          }
          break;
        case StreamLine::Kind::End:
          p.response_pending = false;
          end_with(std::move(read.error));
          return std::nullopt;
        case StreamLine::Kind::Question: return question(std::move(read));
      }
    }
  }

  std::optional<MessageStreamItem> question(StreamLine read) {
    base::log::debug("can_use_tool control_request received");
    question_.emplace(Question{read.request_id, read.input, read.tool_use_id, permissions_->ask(read.request_id)});
    conversation::ToolConfirmationAction action{read.request_id, std::move(read.tool_name), std::move(read.input),
                                                std::nullopt};
    auto message = Message::assistant().with_content(conversation::ActionRequired{std::move(action)});
    // What the program writes after the question is another message.
    message_id_ = base::uuid_v4();
    stage_ = Stage::Waiting;
    return MessageStreamItem(MessageStreamChunk{std::move(message), std::nullopt});
  }

  // False when cancelled while waiting: the question stays open for the
  // next turn to refuse.
  bool answer_question(const base::CancellationToken& token) {
    auto& q = *question_;
    auto answer = q.answer.recv(token);
    if (!answer && answer.error() == base::WaitError::Cancelled) return false;
    permissions_->forget(q.request_id);
    std::optional<PermissionConfirmation> confirmation;
    if (answer) confirmation = *answer;
    const auto line = permission_answer_line(q.request_id, confirmation, q.input, q.tool_use_id);
    base::log::debug("can_use_tool control_response sent");
    question_.reset();
    if (auto written = process().child.write(line, token); !written) {
      end_with(ProviderError::request_failed(
          fmt::format("Failed to write permission response: {}", written.error().message())));
      return true;
    }
    stage_ = Stage::Reading;
    return true;
  }

  std::optional<MessageStreamItem> finish() {
    stage_ = Stage::Done;
    hold_.release();
    if (pending_error_) return MessageStreamItem(std::unexpected(std::move(*pending_error_)));
    return MessageStreamItem(MessageStreamChunk{std::nullopt, conversation::ProviderUsage(request_.model, reader_.usage())});
  }

  std::shared_ptr<ProcessCell> cell_;
  std::shared_ptr<PendingPermissions> permissions_;
  TurnRequest request_;
  std::string message_id_;
  ProcessGate::Hold hold_;
  Stage stage_ = Stage::Start;
  std::int64_t created_ = 0;
  StreamJsonReader reader_;
  std::optional<ProviderError> pending_error_;
  std::optional<Question> question_;
};

}  // namespace

std::vector<Json> last_user_content_blocks(const std::vector<Message>& messages) {
  std::vector<Json> out;
  const auto newest = newest_user_index(messages);
  if (newest == messages.size()) {
    for (const auto& message : messages) append_message_blocks(message, out);
  } else {
    append_message_blocks(messages[newest], out);
  }
  return out;
}

std::vector<Json> fresh_user_content_blocks(const std::vector<Message>& messages) {
  auto out = last_user_content_blocks(messages);
  const auto newest = newest_user_index(messages);
  if (newest == messages.size() || newest == 0) return out;
  std::vector<Json> earlier;
  for (std::size_t i = 0; i < newest; ++i) append_message_blocks(messages[i], earlier);
  std::vector<std::string> texts;
  for (const auto& block : earlier)
    if (block["type"] == "text") texts.push_back(block["text"]);
  if (texts.empty()) return out;
  std::string memo = "Conversation so far:\n" + join_lines(texts);
  if (!out.empty() && out.front()["type"] == "text") {
    out.front()["text"] = memo + "\n\n" + out.front()["text"].get<std::string>();
  } else {
    out.insert(out.begin(), text_block(std::move(memo)));
  }
  return out;
}

std::string encode_user_line(std::string_view session_id, const std::vector<Json>& content) {
  Json blocks = Json::array();
  for (const auto& block : content) blocks.push_back(block);
  return base::to_compact(Json{{"type", "user"},
                               {"session_id", session_id},
                               {"message", {{"role", "user"}, {"content", std::move(blocks)}}}});
}

provider_types::MessageStream start_turn(std::shared_ptr<ProcessCell> cell,
                                         std::shared_ptr<PendingPermissions> permissions, TurnRequest request) {
  auto turn = std::make_shared<Turn>(std::move(cell), std::move(permissions), std::move(request));
  return provider_types::MessageStream(
      [turn](const base::CancellationToken& token) mutable { return turn->next(token); });
}

}  // namespace nuvex::providers::claude_code
