#include "mcp_sdk/service_error.hpp"

#include <gtest/gtest.h>

namespace nuvex::mcp {
namespace {

using namespace std::chrono_literals;

TEST(ServiceError, DisplaysItsFixedTexts) {
  ServiceError with_data{ServiceError::Kind::Remote};
  with_data.remote = ErrorData{-32602, "Unknown tool: x", Json{{"k", 1}}};
  ServiceError send{ServiceError::Kind::TransportSend};
  send.detail = "broken pipe";
  ServiceError reason = ServiceError::cancelled();
  reason.detail = "user";
  ServiceError rounds{ServiceError::Kind::RoundsExhausted};
  rounds.rounds = 10;
  const std::pair<ServiceError, std::string_view> cases[] = {
      {with_data, R"(Mcp error: -32602: Unknown tool: x({"k":1}))"},
      {send, "Transport send error: broken pipe"},
      {ServiceError::closed(), "Transport closed"},
      {ServiceError::unexpected_response(), "Unexpected response type"},
      {ServiceError::cancelled(), "task cancelled for reason <unknown>"},
      {reason, "task cancelled for reason user"},
      {ServiceError::timed_out(300s), "request timeout after PT300S"},
      {rounds, "input_required did not complete within 10 MRTR rounds"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

TEST(ServiceError, DebugFormShowsTheKindAndItsFields) {
  ServiceError bare{ServiceError::Kind::Remote};
  bare.remote = ErrorData{-32000, "say \"hi\"", std::nullopt};
  ServiceError with_data{ServiceError::Kind::Remote};
  with_data.remote = ErrorData{-32602, "bad", Json{{"k", 1}}};
  ServiceError send{ServiceError::Kind::TransportSend};
  send.detail = "broken\npipe";
  ServiceError reason = ServiceError::cancelled();
  reason.detail = "user";
  ServiceError rounds{ServiceError::Kind::RoundsExhausted};
  rounds.rounds = 10;
  const std::pair<ServiceError, std::string_view> cases[] = {
      {bare, R"(Remote(ErrorData { code: -32000, message: "say \"hi\"", data: None }))"},
      {with_data, R"(Remote(ErrorData { code: -32602, message: "bad", data: Some({"k":1}) }))"},
      {send, R"(TransportSend("broken\npipe"))"},
      {ServiceError::closed(), "TransportClosed"},
      {ServiceError::unexpected_response(), "UnexpectedResponse"},
      {ServiceError::cancelled(), "Cancelled { reason: None }"},
      {reason, R"(Cancelled { reason: Some("user") })"},
      {ServiceError::timed_out(300s), "Timeout(PT300S)"},
      {rounds, "RoundsExhausted { rounds: 10 }"},
      {ServiceError::rejected("no"), R"(Rejected("no"))"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.debug(), text);
}

TEST(ServiceError, WritesDurationsTheIsoWay) {
  const std::pair<std::chrono::milliseconds, std::string_view> cases[] = {
      {300s, "PT300S"}, {0ms, "PT0S"}, {500ms, "PT0.5S"}, {1250ms, "PT1.25S"}, {60001ms, "PT60.001S"}};
  for (const auto& [d, text] : cases) EXPECT_EQ(iso8601_duration(d), text);
}

TEST(InitError, DisplaysItsFixedTexts) {
  const std::pair<InitError, std::string_view> cases[] = {
      {{InitError::Kind::ConnectionClosed, "initialize response"}, "connection closed: initialize response"},
      {{InitError::Kind::Transport, "broken pipe"}, "transport error: broken pipe"},
      {{InitError::Kind::Remote, "", ErrorData{-32000, "nope", {}}},
       "server error during initialization: -32000: nope"},
      {{InitError::Kind::InvalidResponse, "missing field `protocolVersion`"},
       "invalid initialize response: missing field `protocolVersion`"},
      {{InitError::Kind::UnsupportedVersion, "2026-07-28"}, "unsupported protocol version: 2026-07-28"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

}  // namespace
}  // namespace nuvex::mcp
