#include "cli/logging.hpp"

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cli/log_layers.hpp"
#include "core/otel/tracing/langfuse.hpp"
#include "providers/request_log_file.hpp"
#include "store/config/config.hpp"
#include "store/config/paths.hpp"

namespace nuvex::cli::logging {

namespace fs = std::filesystem;

namespace {

constexpr auto kRetention = std::chrono::seconds(1'209'600);  // 14 days

fs::path component_dir(std::string_view component) {
  return config::Paths::in_state_dir("logs") / std::string(component);
}

std::string local_time_text(const char* format) {
  const time_t now = ::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

base::Error io_error(const std::error_code& ec) {
  return base::Error::of(ec, fmt::format("{} (os error {})", ec.message(), ec.value()));
}

// Keeps the records made while the log's layers are built, for those layers.
class HeldRecords final : public base::log::Sink {
 public:
  bool enabled(base::log::Level, std::string_view) const override { return true; }
  void write(const base::log::Record& record) override {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  }
  std::vector<base::log::Record> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(records_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<base::log::Record> records_;
};

base::Result<void> set_up(std::optional<std::string_view> name, otel::otlp::ConsoleStream telemetry_console) {
  NUVEX_TRY(providers::init_nuvex_request_log());
  LogSubscriberOptions options;
  if (name) options.name = std::string(*name);
  options.component = "cli";
  options.extra_directives = {"nuvex_cli=info"};
  options.json = true;
  options.telemetry_console = telemetry_console;
  // Building the layers reads the settings (the exporters' ones): what that
  // logs, a settings file that does not parse for one, goes into the file
  // like every later record, not onto the terminal. Like every replaced
  // sink the holder stays alive; held here, it stays reachable.
  static HeldRecords* const held = new HeldRecords();
  HeldRecords& holding = *held;
  base::log::set_sink(std::unique_ptr<base::log::Sink>(held));
  auto sink = NUVEX_TRY(build_logging_subscriber(options));
  base::log::Sink& installed = *sink;
  base::log::set_sink(std::move(sink));
  for (const auto& record : holding.take())
    if (installed.enabled(record.level, record.target)) installed.write(record);
  return {};
}

}  // namespace

const base::Result<void>& setup_logging(std::optional<std::string_view> name,
                                        otel::otlp::ConsoleStream telemetry_console) {
  static const base::Result<void> outcome = [&] {
    auto result = set_up(name, telemetry_console);
    // Without a file the records go nowhere rather than onto the console,
    // where they would mix with the program's own output.
    if (!result) base::log::set_sink(nullptr);
    return result;
  }();
  return outcome;
}

base::log::Filter build_filter(const std::vector<std::string>& extra_directives) {
  if (const char* spec = std::getenv(kFilterVariable)) {
    if (auto filter = base::log::Filter::parse(spec)) return *filter;
  }
  base::log::Filter filter;
  for (const char* d : {"mcp_client=info", "nuvex=info", "warn"}) filter.add_directive(d);
  for (const auto& d : extra_directives) filter.add_directive(d);
  return filter;
}

base::Result<std::unique_ptr<base::log::Sink>> build_logging_subscriber(const LogSubscriberOptions& options) {
  const fs::path dir = NUVEX_TRY(prepare_log_directory(options.component));
  std::string file = local_time_text("%Y%m%d_%H%M%S");
  if (options.name) file += "-" + *options.name;
  file += ".log";
  base::log::Filter filter = build_filter(options.extra_directives);
  std::vector<std::unique_ptr<base::log::Sink>> layers;
  layers.push_back(NUVEX_TRY(options.json ? base::log::open_json_file_sink(dir / file, filter)
                                          : text_file_layer(dir / file, filter)));
  if (options.console) layers.push_back(standard_error_layer(std::move(filter)));
  for (auto& layer : otel::otlp::init_otlp_layers(config::Config::global(), options.telemetry_console))
    layers.push_back(std::move(layer));
  if (auto observer = otel::tracing::create_langfuse_observer())
    layers.push_back(std::make_unique<otel::tracing::ObservationLayer>(std::move(*observer)));
  return std::unique_ptr<base::log::Sink>(std::make_unique<FanOutSink>(std::move(layers)));
}

base::Result<fs::path> prepare_log_directory(std::string_view component) {
  (void)cleanup_old_logs(component);
  const fs::path dir = component_dir(component) / local_time_text("%Y-%m-%d");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return std::unexpected(io_error(ec).context(fmt::format("Failed to create log directory: \"{}\"", dir.native())));
  return dir;
}

base::Result<void> cleanup_old_logs(std::string_view component) {
  const fs::path dir = component_dir(component);
  std::error_code ec;
  (void)fs::status(dir, ec);
  if (ec) return {};
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(io_error(ec));
  const auto cutoff = fs::file_time_type::clock::now() - kRetention;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    const auto status = it->symlink_status(entry_ec);
    if (entry_ec || !fs::is_directory(status)) continue;
    const auto modified = it->last_write_time(entry_ec);
    if (entry_ec || modified >= cutoff) continue;
    fs::remove_all(it->path(), entry_ec);
  }
  return {};
}

}  // namespace nuvex::cli::logging
