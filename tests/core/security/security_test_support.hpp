#pragma once

// What the security tests share: a settings root with every security
// variable cleared, a loopback classifier that scores texts from a table,
// and builders for tool calls and messages.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "fakes/recording_server.hpp"
#include "fakes/settings_root.hpp"
#include "provider_types/conversation/message.hpp"
#include "store/config/config.hpp"

namespace nuvex::security::test {

class SecuritySettingsTest : public fakes::SettingsRootTest {
 protected:
  SecuritySettingsTest()
      : SettingsRootTest({"SECURITY_PROMPT_ENABLED_OVERRIDE", "SECURITY_PROMPT_ENABLED", "SECURITY_PROMPT_THRESHOLD",
                          "SECURITY_PROMPT_CLASSIFIER_ENABLED", "SECURITY_COMMAND_CLASSIFIER_ENABLED_OVERRIDE",
                          "SECURITY_COMMAND_CLASSIFIER_ENABLED", "SECURITY_COMMAND_CLASSIFIER_MODEL",
                          "SECURITY_COMMAND_CLASSIFIER_ENDPOINT", "SECURITY_COMMAND_CLASSIFIER_TOKEN",
                          "SECURITY_PROMPT_CLASSIFIER_MODEL", "SECURITY_PROMPT_CLASSIFIER_ENDPOINT",
                          "SECURITY_PROMPT_CLASSIFIER_TOKEN", "SECURITY_ML_MODEL_MAPPING"}) {}

  template <class T>
  static void set(const char* key, const T& value) {
    ASSERT_TRUE(config::Config::global().set_param(key, value).has_value()) << key;
  }
};

// A reply body giving `score` to INJECTION and the rest to SAFE.
inline std::string injection_reply(float score) {
  return fmt::format(R"([[{{"label":"INJECTION","score":{}}},{{"label":"SAFE","score":{}}}]])", score, 1.0F - score);
}

// A classification service on loopback: each "inputs" text gets the score
// of its table entry, else the default; a text without a score when there
// is no default is answered 500.
class FakeClassifier {
 public:
  explicit FakeClassifier(std::map<std::string, float> scores = {}, std::optional<float> fallback = std::nullopt)
      : scores_(std::move(scores)),
        fallback_(fallback),
        server_([this](const httplib::Request& req, httplib::Response& res, const base::CancellationToken&) {
          auto body = base::Json::parse(req.body, nullptr, false);
          std::optional<float> score = fallback_;
          if (body.is_object() && body.contains("inputs") && body["inputs"].is_string())
            if (auto it = scores_.find(body["inputs"].get<std::string>()); it != scores_.end()) score = it->second;
          if (!score) {
            res.status = 500;
            res.set_content("model unavailable", "text/plain");
            return;
          }
          res.set_content(injection_reply(*score), "application/json");
        }) {}

  std::string url() const { return server_.url("/classify"); }
  std::vector<fakes::SeenRequest> seen() { return server_.seen(); }
  std::vector<std::string> inputs() {
    std::vector<std::string> out;
    for (const auto& r : server_.seen()) out.push_back(r.json.value("inputs", ""));
    return out;
  }

 private:
  std::map<std::string, float> scores_;
  std::optional<float> fallback_;
  fakes::RecordingServer server_;
};

inline mcp::CallToolRequestParams shell_call(std::string command, std::string name = "shell") {
  mcp::CallToolRequestParams call;
  call.name = std::move(name);
  call.arguments = base::Json{{"command", std::move(command)}};
  return call;
}

inline mcp::TextContent text_content(std::string text) {
  mcp::TextContent content;
  content.text = std::move(text);
  return content;
}

inline conversation::Message user_text(std::string text) {
  return conversation::Message::user().with_text(std::move(text));
}

inline std::vector<const base::log::Record*> records_named(const base::log::Capture& capture,
                                                           std::string_view message) {
  std::vector<const base::log::Record*> out;
  for (const auto& r : capture.records())
    if (r.message == message) out.push_back(&r);
  return out;
}

inline std::optional<std::string> field(const base::log::Record& record, std::string_view key) {
  for (const auto& [k, v] : record.fields)
    if (k == key) return v;
  return std::nullopt;
}

inline std::vector<std::string> field_names(const base::log::Record& record) {
  std::vector<std::string> out;
  for (const auto& f : record.fields) out.push_back(f.first);
  return out;
}

}  // namespace nuvex::security::test
