#include "providers/claude_code/control.hpp"

#include <fmt/format.h>

#include "base/record_codec.hpp"
#include "base/utf8.hpp"
#include "providers/replies/reply_records.hpp"

namespace nuvex::providers::claude_code {

namespace {

using base::Json;
using provider_types::ProviderError;
namespace codec = base::codec;

// The models the initialize answer offers, each under its alias in "value".
struct OfferedModel {
  Loose<std::string> value;
};
struct OfferedModels {
  Loose<std::vector<Loose<OfferedModel>>> models;
};
constexpr auto kOfferedModel =
    codec::record<OfferedModel>("OfferedModel", codec::defaulted("value", &OfferedModel::value)).objects_only();
constexpr auto kOfferedModels =
    codec::record<OfferedModels>("OfferedModels", codec::defaulted("models", &OfferedModels::models)).objects_only();
base::Result<OfferedModel> from_json(Json& v, base::Tag<OfferedModel>) { return codec::read(kOfferedModel, v); }
base::Result<OfferedModels> from_json(Json& v, base::Tag<OfferedModels>) { return codec::read(kOfferedModels, v); }

// The answer to `request_id` on this line: its "response" member when it is a
// success, the error text when it is an error; none when the line is not that
// answer.
struct Answer {
  bool success = true;
  std::optional<Json> response;
  std::string error;
};

std::optional<Answer> read_answer(std::string_view line, std::string_view request_id) {
  auto value = base::parse_json(line);
  if (!value || !value->is_object()) return std::nullopt;
  const auto body = value->find("response");
  if (body == value->end() || !body->is_object()) return std::nullopt;
  const auto id = body->find("request_id");
  const auto subtype = body->find("subtype");
  if (id == body->end() || !id->is_string() || subtype == body->end() || !subtype->is_string()) return std::nullopt;
  if (id->get<std::string_view>() != request_id) return std::nullopt;
  if (*subtype == "success") {
    Answer answer;
    if (auto response = body->find("response"); response != body->end()) answer.response = *response;
    return answer;
  }
  if (*subtype == "error") {
    const auto error = body->find("error");
    if (error == body->end() || !error->is_string()) return std::nullopt;
    return Answer{false, std::nullopt, error->get<std::string>()};
  }
  return std::nullopt;
}

}  // namespace

std::string encode_control_request(std::string_view request_id, const ControlRequestBody& body) {
  Json request = {{"subtype", body.label()}};
  if (body.model) request["model"] = *body.model;
  return base::to_compact(Json{{"type", "control_request"}, {"request_id", request_id}, {"request", std::move(request)}});
}

provider_types::ProviderResult<std::optional<Json>> exchange_control(cli::CliChild& child, std::string_view request_id,
                                                                     const ControlRequestBody& body,
                                                                     const base::CancellationToken& token,
                                                                     std::optional<std::chrono::seconds> timeout) {
  const auto label = body.label();
  const auto deadline = timeout ? base::deadline_after(*timeout) : base::Deadline();
  if (auto written = child.write(encode_control_request(request_id, body) + "\n", token); !written)
    return std::unexpected(
        ProviderError::request_failed(fmt::format("Failed to write {} request: {}", label, written.error().message())));
  for (;;) {
    auto line = child.next_line(token, deadline);
    if (!line) {
      if (line.error().stop == cli::ReadStop::TimedOut)
        return std::unexpected(
            ProviderError::request_failed(fmt::format("Claude CLI {} timed out after {}s", label, timeout->count())));
      if (line.error().stop == cli::ReadStop::Silent)
        return std::unexpected(
            ProviderError::request_failed(cli::silent_program_text(kLabel, child.program(), line.error().message)));
      return std::unexpected(
          ProviderError::request_failed(fmt::format("Failed to read {} response: {}", label, line.error().message)));
    }
    if (!*line)
      return std::unexpected(
          ProviderError::request_failed(fmt::format("CLI process terminated while waiting for {} response", label)));
    const auto text = base::trim_white_space(**line);
    if (text.empty()) continue;
    auto answer = read_answer(text, request_id);
    if (!answer) continue;
    if (!answer->success)
      return std::unexpected(ProviderError::request_failed(fmt::format("{} failed: {}", label, answer->error)));
    return std::move(answer->response);
  }
}

std::vector<std::string> extract_model_aliases(const std::optional<Json>& answer) {
  std::vector<std::string> out;
  if (!answer) return out;
  auto offered = read_loose<OfferedModels>(*answer);
  if (!offered || !offered->models) return out;
  for (auto& model : *offered->models)
    if (model && model->value) out.push_back(std::move(*model->value));
  return out;
}

}  // namespace nuvex::providers::claude_code
