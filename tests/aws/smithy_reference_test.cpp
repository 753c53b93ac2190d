// Our signer and event-stream codec beside the reference ones of the pinned
// npm packages, run by node: the same requests get byte-equal Authorization
// headers, frames the reference encodes decode to the same messages here,
// and frames encoded here decode to the same messages there.

#include <gtest/gtest.h>

#include "aws/event_stream.hpp"
#include "aws/sigv4.hpp"
#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/process.hpp"

namespace nuvex::aws {
namespace {

namespace es = event_stream;
using base::Json;

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

Json reference(const Json& job) {
  const auto node = base::find_executable("node");
  if (!node) return nullptr;
  base::ProcessSpec spec{.program = node->string(),
                         .args = {NUVEX_FIXTURES_DIR "/aws/smithy_reference.mjs", NUVEX_NPM_DIR},
                         .stdin_data = job.dump(),
                         .timeout = std::chrono::seconds(60)};
  auto out = base::run_process(spec);
  if (!out || !out->status.success()) {
    ADD_FAILURE() << (out ? out->stderr_data : out.error().message());
    return nullptr;
  }
  return Json::parse(out->stdout_data);
}

Json header_json(const es::Header& h) {
  return std::visit(
      [&](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) return {{"name", h.name}, {"type", "boolean"}, {"value", v}};
        else if constexpr (std::is_same_v<T, std::int8_t>) return {{"name", h.name}, {"type", "byte"}, {"value", v}};
        else if constexpr (std::is_same_v<T, std::int16_t>) return {{"name", h.name}, {"type", "short"}, {"value", v}};
        else if constexpr (std::is_same_v<T, std::int32_t>) return {{"name", h.name}, {"type", "integer"}, {"value", v}};
        else if constexpr (std::is_same_v<T, std::int64_t>) return {{"name", h.name}, {"type", "long"}, {"value", v}};
        else if constexpr (std::is_same_v<T, es::Bytes>)
          return {{"name", h.name}, {"type", "binary"}, {"value", base::base64_encode(v.data)}};
        else if constexpr (std::is_same_v<T, std::string>) return {{"name", h.name}, {"type", "string"}, {"value", v}};
        else if constexpr (std::is_same_v<T, es::Timestamp>) return {{"name", h.name}, {"type", "timestamp"}, {"value", v.millis}};
        else {
          const std::string u = hex(v.bytes);
          return {{"name", h.name},
                  {"type", "uuid"},
                  {"value", fmt::format("{}-{}-{}-{}-{}", u.substr(0, 8), u.substr(8, 4), u.substr(12, 4),
                                        u.substr(16, 4), u.substr(20))}};
        }
      },
      h.value);
}

Json message_json(const es::Message& m) {
  Json headers = Json::array();
  for (const auto& h : m.headers) headers.push_back(header_json(h));
  return {{"headers", headers}, {"body", m.payload}};
}

std::vector<es::Message> sample_messages() {
  return {
      {{{":message-type", std::string("event")}, {":event-type", std::string("contentBlockDelta")},
        {":content-type", std::string("application/json")}},
       R"({"contentBlockIndex":0,"delta":{"text":"Hi"}})"},
      {{{":message-type", std::string("exception")}, {":exception-type", std::string("throttlingException")}},
       R"({"message":"slow down"})"},
      {{{"flag", true}, {"off", false}, {"b", std::int8_t{-7}}, {"s", std::int16_t{-300}}, {"i", std::int32_t{123456}},
        {"l", std::int64_t{5000000000}}, {"bin", es::Bytes{std::string("\x00\xff\x10", 3)}},
        {"ts", es::Timestamp{1700000000123}}, {"id", es::Uuid{std::string("\x12\x34\x56\x78\x9a\xbc\xde\xf0\x12\x34\x56\x78\x9a\xbc\xde\xf0", 16)}}},
       ""},
  };
}

TEST(SmithyReference, SignaturesAndFramesMatchTheReferenceCodec) {
  const Credentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "session/token=", std::nullopt};
  const auto time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600000));
  struct Req {
    const char* host;
    const char* path;
    const char* service;
    net::Headers headers;
    const char* body;
  };
  const Req requests[] = {
      {"bedrock-runtime.us-east-1.amazonaws.com", "/model/us.anthropic.claude-sonnet-4-5-20250929-v1%3A0/converse-stream",
       "bedrock", {{"content-type", "application/json"}, {"accept", "application/vnd.amazon.eventstream"}, {"agent-session-id", "s 1"}},
       R"({"messages":[{"role":"user","content":[{"text":"Hi"}]}]})"},
      {"runtime.sagemaker.us-east-1.amazonaws.com", "/endpoints/my-tgi/invocations", "sagemaker",
       {{"content-type", "application/json"}, {"x-amzn-sagemaker-custom-attributes", "agent-session-id=s1"}},
       R"({"inputs":"User: Hi\n\nAssistant: "})"},
  };
  Json job{{"sign", Json::array()}, {"encode", Json::array()}, {"decode", Json::array()}};
  std::vector<std::string> ours;
  for (const auto& r : requests) {
    net::HttpRequest request{.method = "POST", .url = std::string("https://") + r.host + r.path, .headers = r.headers, .body = r.body};
    request.headers.emplace_back("host", r.host);
    Json headers = Json::object();
    for (const auto& [n, v] : request.headers) headers[n] = v;
    job["sign"].push_back({{"method", "POST"}, {"hostname", r.host}, {"path", r.path}, {"headers", headers},
                           {"body", r.body}, {"region", "us-east-1"}, {"service", r.service},
                           {"time", 1767225600000},
                           {"credentials", {{"accessKeyId", creds.access_key_id}, {"secretAccessKey", creds.secret_access_key},
                                            {"sessionToken", *creds.session_token}}}});
    ASSERT_TRUE(sign_request(request, creds, {.region = "us-east-1", .service = r.service, .time = time}));
    ours.push_back(request.headers.back().second);
  }
  for (const auto& m : sample_messages()) {
    job["encode"].push_back(message_json(m));
    job["decode"].push_back(hex(es::encode(m)));
  }
  const Json ref = reference(job);
  if (ref.is_null()) GTEST_SKIP() << "node is not installed";
  for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ref["sign"][i], ours[i]) << requests[i].path;
  const auto messages = sample_messages();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    auto decoded = es::decode_one(unhex(ref["encode"][i].get<std::string>()));
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, messages[i]) << i;
    EXPECT_EQ(ref["decode"][i], message_json(messages[i])) << i;
  }
}

}  // namespace
}  // namespace nuvex::aws
