#include "provider_types/request_log.hpp"
#include "provider_types/desktop_host.hpp"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace nuvex::provider_types {

namespace {

struct LoggerSlot {
  std::mutex mutex;
  std::shared_ptr<RequestLogger> logger;
};

LoggerSlot& slot() {
  static LoggerSlot s;
  return s;
}

std::shared_ptr<RequestLogger> installed_logger() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  return s.logger;
}

std::string debug_quoted(std::string_view text) { return base::to_compact(Json(text)); }

base::Expected<void, LogError> write_record(request_log::Handle& handle, const std::string& record) {
  if (auto written = handle->write(record); !written) return std::unexpected(LogError::from(written.error()));
  return {};
}

base::Expected<void, LogError> write_error_record(request_log::Handle& handle, std::string_view text) {
  auto error = request_log::serialize(Json(text));
  if (!error) return std::unexpected(std::move(error).error());
  return write_record(handle, fmt::format("{{\"error\":{}}}", *error));
}

}  // namespace

std::string LogError::display() const {
  return kind_ == Kind::LoggerError ? text_ : fmt::format("serialize error: {}", text_);
}

std::string LogError::debug() const {
  return fmt::format("{}({})", kind_ == Kind::LoggerError ? "LoggerError" : "SerializeError", debug_quoted(text_));
}

ProviderError LogError::to_provider_error() const { return ProviderError::execution_error(display()); }

namespace request_log {

base::Expected<void, LoggerAlreadyInstalled> install_logger(std::shared_ptr<RequestLogger> logger) {
  auto& s = slot();
  std::unique_lock lock(s.mutex);
  if (s.logger) {
    lock.unlock();  // the refused logger is destroyed outside the lock
    return std::unexpected(LoggerAlreadyInstalled{});
  }
  s.logger = std::move(logger);
  return {};
}

namespace {

// Opens the entry and writes its opening record; `text` receives the
// payload's text when it is given and a log is kept.
base::Expected<Handle, LogError> open_log(const ModelConfig& model_config, const Json& payload, std::string* text) {
  if (vodever_only_mode()) return Handle();
  auto logger = installed_logger();
  if (!logger) return Handle();

  auto started = logger->start();
  if (!started) return std::unexpected(LogError::from(started.error()));
  Handle handle = std::move(*started);

  auto config = serialize(to_json(model_config));
  if (!config) return std::unexpected(std::move(config).error());
  // The payload can be large (images, long conversations): it is written
  // straight into the record, never copied into a tree.
  auto input = serialize(payload);
  if (!input) return std::unexpected(std::move(input).error());
  auto written = write_record(handle, fmt::format("{{\"model_config\":{},\"input\":{}}}", *config, *input));
  if (!written) return std::unexpected(std::move(written).error());
  if (text) *text = std::move(*input);
  return handle;
}

}  // namespace

base::Expected<Handle, LogError> start_log(const ModelConfig& model_config, const Json& payload) {
  return open_log(model_config, payload, nullptr);
}

base::Expected<StartedLog, LogError> start_log_with_text(const ModelConfig& model_config, const Json& payload) {
  StartedLog out;
  out.handle = NUVEX_TRY(open_log(model_config, payload, &out.text));
  // The strict text of a kept log is the compact text: a payload that has
  // no strict text has already failed above.
  if (!out.handle) out.text = base::to_compact(payload);
  return out;
}

base::Expected<std::string, LogError> ReplyData::serialize() const {
  if (message_) return request_log::serialize(to_json(*message_));
  if (value_) return request_log::serialize(*value_);
  return std::string("null");
}

base::Expected<void, LogError> write(Handle& handle, ReplyData data, const std::optional<conversation::Usage>& usage) {
  if (!handle) return {};
  auto data_text = data.serialize();
  if (!data_text) return std::unexpected(std::move(data_text).error());
  std::string usage_text = "null";
  if (usage) {
    auto u = serialize(to_json(*usage));
    if (!u) return std::unexpected(std::move(u).error());
    usage_text = std::move(*u);
  }
  return write_record(handle, fmt::format("{{\"data\":{},\"usage\":{}}}", *data_text, usage_text));
}

base::Expected<void, LogError> error(Handle& handle, const ProviderError& error) {
  if (!handle) return {};
  return write_error_record(handle, error.display());
}

base::Expected<void, LogError> error(Handle& handle, std::string_view error_text) {
  if (!handle) return {};
  return write_error_record(handle, error_text);
}

base::Expected<std::string, LogError> serialize(const Json& value) {
  auto text = base::to_compact_strict(value);
  if (!text) return std::unexpected(LogError::serialize_error(text.error().message()));
  return std::move(*text);
}

}  // namespace request_log

}  // namespace nuvex::provider_types
