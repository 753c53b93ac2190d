#pragma once

// Turning conversation messages into terminal output: whole messages (history,
// local commands) and the partial messages of a streamed reply, plus the
// small notices printed around a turn.
//
// Everything that came from the model or a server is cleaned of escape
// sequences and control characters before it is styled, on a terminal and in
// a pipe alike.

#include <optional>
#include <string>
#include <string_view>

#include "cli/session/output/markdown_buffer.hpp"
#include "cli/session/output/terminal_text.hpp"
#include "provider_types/conversation/message.hpp"
#include "term/style.hpp"

namespace nuvex::cli::output {

void render_message(const conversation::Message& message, bool debug);

// A reply's streamed reasoning text, kept by the caller for the whole reply.
struct ThinkingStream {
  // Its header and text are on screen, and nothing else has come since.
  bool open = false;
  // Cleans the text across chunks, so that an escape sequence cut between
  // two goes whole. What it holds when the reply ends with reasoning text
  // is at most an unfinished sequence (removed anyway) or the first bytes
  // of a character that never came.
  StreamingTextCleaner cleaner;
};

// A whole message of a replayed conversation as a block of its own: the
// user's typed text under the prompt mark, and the block ended at a line end
// so that the next one cannot run into it.
void render_message_block(const conversation::Message& message, bool debug);
// Text waits in `buffer` until it can be printed whole.
void render_message_streaming(const conversation::Message& message, MarkdownBuffer& buffer, ThinkingStream& thinking,
                              bool debug);

void render_text(std::string_view text, std::optional<term::Color> color, bool dim);
void render_error(std::string_view message);
// On standard error where standard output is kept for the answer alone.
void render_output_token_limit_warning(term::Stream stream = term::Stream::Out);
void render_credits_exhausted_notification(const conversation::SystemNotificationContent& notification);
std::optional<std::string> get_credits_top_up_url(const conversation::Message& message);

}  // namespace nuvex::cli::output
