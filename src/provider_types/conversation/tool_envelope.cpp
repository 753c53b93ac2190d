#include "provider_types/conversation/tool_envelope.hpp"

#include <fmt/format.h>

#include <charconv>

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "provider_types/conversation/text_utils.hpp"

namespace nuvex::conversation {

namespace {

constexpr std::string_view kNoShape = "data did not match any variant of untagged enum ResultFormat";

Json success_envelope(Json value) {
  Json out = Json::object();
  out["status"] = "success";
  out["value"] = std::move(value);
  return out;
}

Json error_envelope(const mcp::ErrorData& error) {
  Json out = Json::object();
  out["status"] = "error";
  out["error"] = error.display();
  return out;
}

// The members every shape is matched on; a shape needs "status" as a text.
struct Envelope {
  const std::string* status = nullptr;
  Json* value = nullptr;
  Json* error = nullptr;
};

Envelope open_envelope(Json& v) {
  Envelope e;
  if (!v.is_object()) return e;
  for (auto& [k, m] : v.get_ref<Json::object_t&>()) {
    if (k == "status") e.status = m.is_string() ? &m.get_ref<const std::string&>() : nullptr;
    else if (k == "value") e.value = &m;
    else if (k == "error") e.error = &m;
  }
  return e;
}

std::unexpected<base::Error> wrong_status(std::string_view expected, const std::string& got) {
  return base::fail(fmt::format("Expected status '{}', got '{}'", expected, got));
}

// The stored error text is the error's display form, "<code>: <message>"
// with any data folded into the message. The code is read back off the front,
// so writing a loaded error again gives the same text instead of a second
// "<code>: " each time a session is saved; a text without one gets the
// protocol's generic code.
mcp::ErrorData error_from_display(std::string text) {
  std::size_t i = (!text.empty() && text[0] == '-') ? 1 : 0;
  const std::size_t digits = i;
  while (i < text.size() && i - digits < 10 && text[i] >= '0' && text[i] <= '9') ++i;
  if (i > digits && text.compare(i, 2, ": ") == 0) {
    int code = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + i, code);
    if (ec == std::errc{} && end == text.data() + i) return mcp::ErrorData{code, text.substr(i + 2), std::nullopt};
  }
  return mcp::ErrorData{mcp::kInternalErrorCode, std::move(text), std::nullopt};
}

Result<mcp::ErrorData> read_error_shape(const Envelope& e) {
  if (!e.status || !e.error || !e.error->is_string()) return base::fail(std::string(kNoShape));
  if (*e.status != "error") return wrong_status("error", *e.status);
  return error_from_display(std::move(e.error->get_ref<std::string&>()));
}

// Sanitises `text` in place; ASCII text can hold neither tag characters nor
// anything normalisation would change.
void sanitize_in_place(std::string& text) {
  if (base::is_ascii(text)) return;
  text = sanitize_unicode_tags(text);
}

void sanitize_blob(std::string& blob) {
  auto decoded = base::base64_decode(blob);
  if (!decoded) {
    sanitize_in_place(blob);
    return;
  }
  if (base::is_ascii(*decoded) || !base::is_valid_utf8(*decoded)) return;
  std::string clean = sanitize_unicode_tags(*decoded);
  // Re-encoding only on change keeps the stored bytes exactly as they came.
  if (clean != *decoded) blob = base::base64_encode(clean);
}

}  // namespace

Json write_tool_envelope(const ToolCall& call) {
  return call ? success_envelope(to_json(*call)) : error_envelope(call.error());
}

Json write_tool_envelope(const ToolResult& result) {
  return result ? success_envelope(to_json(*result)) : error_envelope(result.error());
}

mcp::CallToolRequestParams ToolCallWithValueArguments::into_call_tool_request_param() && {
  mcp::CallToolRequestParams p;
  p.name = std::move(name);
  if (arguments.is_object()) {
    p.arguments = std::move(arguments);
  } else if (!arguments.is_null()) {
    Json wrapped = Json::object();
    wrapped["value"] = std::move(arguments);
    p.arguments = std::move(wrapped);
  }
  return p;
}

Result<ToolCall> read_tool_call_envelope(Json& v) {
  Envelope e = open_envelope(v);
  if (e.status && e.value) {
    // A refused value is left untouched, so the older shape can still read it.
    if (auto params = from_json(*e.value, base::Tag<mcp::CallToolRequestParams>{})) {
      if (*e.status != "success") return wrong_status("success", *e.status);
      return ToolCall(std::move(*params));
    }
    if (e.value->is_object()) {
      Json* name = nullptr;
      Json* arguments = nullptr;
      for (auto& [k, m] : e.value->get_ref<Json::object_t&>()) {
        if (k == "name") name = &m;
        else if (k == "arguments") arguments = &m;
      }
      if (name && name->is_string() && arguments) {
        if (*e.status != "success") return wrong_status("success", *e.status);
        ToolCallWithValueArguments call{std::move(name->get_ref<std::string&>()), std::move(*arguments)};
        return ToolCall(std::move(call).into_call_tool_request_param());
      }
    }
  }
  return ToolCall(std::unexpect, NUVEX_TRY(read_error_shape(e)));
}

Result<ToolResult> read_tool_result_envelope(Json& v) {
  Envelope e = open_envelope(v);
  std::optional<ToolResult> read;
  if (e.status && e.value) {
    if (e.value->is_object()) {
      if (auto result = from_json(*e.value, base::Tag<mcp::CallToolResult>{})) {
        if (*e.status != "success") return wrong_status("success", *e.status);
        read.emplace(std::move(*result));
      }
    } else if (e.value->is_array()) {
      std::vector<mcp::Content> content;
      content.reserve(e.value->size());
      bool all_read = true;
      for (auto& item : e.value->get_ref<Json::array_t&>()) {
        auto c = from_json(item, base::Tag<mcp::Content>{});
        if (!c) {
          all_read = false;
          break;
        }
        content.push_back(std::move(*c));
      }
      if (all_read) {
        if (*e.status != "success") return wrong_status("success", *e.status);
        mcp::CallToolResult result;
        result.result_type = "complete";
        result.content = std::move(content);
        result.is_error = false;
        read.emplace(std::move(result));
      }
    }
  }
  if (!read) read.emplace(std::unexpect, NUVEX_TRY(read_error_shape(e)));
  sanitize_tool_result_in_place(*read);
  return std::move(*read);
}

void sanitize_tool_result_in_place(ToolResult& result) {
  if (!result) {
    sanitize_in_place(result.error().message);
    return;
  }
  for (auto& item : result->content) {
    if (auto* text = std::get_if<mcp::TextContent>(&item)) {
      sanitize_in_place(text->text);
    } else if (auto* embedded = std::get_if<mcp::EmbeddedResource>(&item)) {
      if (auto* res = std::get_if<mcp::TextResourceContents>(&embedded->resource))
        sanitize_in_place(res->text);
      else
        sanitize_blob(std::get<mcp::BlobResourceContents>(embedded->resource).blob);
    }
  }
}

ToolResult sanitize_tool_result(ToolResult result) {
  sanitize_tool_result_in_place(result);
  return result;
}

}  // namespace nuvex::conversation
