#include "cli/info.hpp"

#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/cancellation.hpp"
#include "base/overloaded.hpp"
#include "base/utf8.hpp"
#include "base/yaml.hpp"
#include "cli/program/version.hpp"
#include "cli/session/output/terminal_text.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "providers/check_bound.hpp"
#include "providers/init/create.hpp"
#include "providers/model_setup.hpp"
#include "store/config/config.hpp"
#include "store/config/paths.hpp"
#include "term/style.hpp"

namespace nuvex::cli::info {

namespace fs = std::filesystem;
using term::Stream;
using term::Style;

namespace {

constexpr std::string_view kMask = "****";

std::string styled(Style style, std::string_view text) { return term::paint_for(Stream::Out, style, text); }
std::string heading(std::string_view text) { return styled(Style{}.cyan().bold(), text) + "\n"; }
std::string configure_cmd() { return styled(Style{}.cyan(), "nuvex configure"); }
std::string failed() { return styled(Style{}.red().bold(), "FAILED"); }

// Pads by characters, so a path with non-ASCII characters gets a little more
// padding than its byte length suggests.
std::string pad(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t chars = base::count_code_points(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

bool is_secret_word(std::string_view word) {
  for (std::string_view secret : {"key", "token", "secret", "password"})
    if (base::equal_ignoring_ascii_case(word, secret)) return true;
  return false;
}

base::Json mask_value(const base::Json& value) {
  if (value.is_object()) {
    base::Json out = base::Json::object();
    for (const auto& [k, v] : value.items()) {
      if (base::equal_ignoring_ascii_case(k, "envs") || base::equal_ignoring_ascii_case(k, "headers")) {
        if (v.is_object()) {
          base::Json masked = base::Json::object();
          for (const auto& [name, _] : v.items()) masked[name] = kMask;
          out[k] = std::move(masked);
        } else {
          out[k] = kMask;
        }
      } else if (is_secret_key(k)) {
        out[k] = kMask;
      } else {
        out[k] = mask_value(v);
      }
    }
    return out;
  }
  if (value.is_array()) {
    base::Json out = base::Json::array();
    for (const auto& v : value) out.push_back(mask_value(v));
    return out;
  }
  return value;
}

std::string yaml_listing(const base::Json& values) {
  // Only the top level is sorted; nested mappings keep the store's order.
  std::vector<std::string> keys;
  for (const auto& [k, _] : values.items()) keys.push_back(k);
  std::ranges::sort(keys);
  base::Json sorted = base::Json::object();
  for (const auto& k : keys) sorted[k] = values[k];
  const std::string yaml = base::json_to_yaml(mask_value(sorted));
  std::string out;
  std::string_view rest = yaml;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The YAML writer quotes the mask (a bare "*" starts an alias); shown bare
    // it reads as the placeholder it is.
    std::string text(line);
    for (std::string_view quoted : {"\"****\"", "'****'"}) {
      if (text.ends_with(std::string(": ") + std::string(quoted)) ||
          text.ends_with(std::string("- ") + std::string(quoted)))
        text.replace(text.size() - quoted.size(), quoted.size(), kMask);
    }
    out += "  " + text + "\n";
  }
  return out;
}

std::string check_lines(const base::Expected<ProviderCheckSuccess, ProviderCheckError>& outcome) {
  // The failures quote the provider's server; names come from settings files.
  auto shown = [](std::string_view text) { return output::clean_terminal_text(text); };
  if (outcome) {
    const double secs = std::chrono::duration<double>(outcome->elapsed).count();
    const std::string ok = styled(Style{}.green(), "ok");
    return aligned_line("Provider:", shown(outcome->provider), kLabelWidth) +
           aligned_line("Model:", shown(outcome->model), kLabelWidth) + aligned_line("Auth:", ok, kLabelWidth) +
           aligned_line("Connection:", ok + fmt::format(" (verified in {:.1f}s)", secs), kLabelWidth);
  }
  return std::visit(
      base::Overloaded{
          [&](const Unconfigured& e) {
            return aligned_line(e.label, styled(Style{}.red(), "not configured:") + " " + shown(e.message),
                                kLabelWidth) +
                   aligned_line("Hint:", "Run '" + configure_cmd() + "'", kLabelWidth);
          },
          [&](const InvalidModel& e) {
            return aligned_line("Model:", styled(Style{}.red(), "invalid:") + " " + shown(e.message), kLabelWidth);
          },
          [&](const CreateFailed& e) {
            if (e.auth_hint)
              return aligned_line("Auth:", failed() + " " + shown(e.message), kLabelWidth) +
                     aligned_line("Hint:", "Set the API key in your environment or run '" + configure_cmd() + "'",
                                  kLabelWidth);
            return aligned_line("Provider:", failed() + " " + shown(e.message), kLabelWidth) +
                   aligned_line("Hint:", "Check the provider name and config, or run '" + configure_cmd() + "'",
                                kLabelWidth);
          },
          [&](const RequestError& e) {
            if (e.error.kind() == provider_types::ProviderError::Kind::Authentication)
              return aligned_line("Auth:", failed() + " " + shown(e.error.display()), kLabelWidth) +
                     aligned_line("Hint:", "Check your API key or run '" + configure_cmd() + "'", kLabelWidth);
            return aligned_line("Check:", failed() + " " + shown(e.error.display()), kLabelWidth);
          },
      },
      outcome.error());
}

}  // namespace

std::string config_listing(const base::Json& values) {
  if (!values.is_object() || values.empty())
    return "  No configuration values set\n  Run '" + configure_cmd() + "' to configure nuvex\n";
  return yaml_listing(values);
}

bool is_secret_key(std::string_view key) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= key.size(); ++i) {
    const bool end = i == key.size();
    const bool separator = !end && (key[i] == '_' || key[i] == '-' || key[i] == '.');
    // "apiKey": a capital after a lower-case letter starts a word.
    const bool camel_break = !end && i > 0 && key[i] >= 'A' && key[i] <= 'Z' && key[i - 1] >= 'a' && key[i - 1] <= 'z';
    if (end || separator || camel_break) {
      if (i > start && is_secret_word(key.substr(start, i - start))) return true;
      start = separator ? i + 1 : i;
    }
  }
  return false;
}

base::Json mask_config_values(const base::Json& values) { return mask_value(values); }

std::string aligned_line(std::string_view label, std::string_view value, std::size_t width) {
  return "  " + pad(label, width) + " " + std::string(value) + "\n";
}

std::string check_path_status(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return "";
  // The nearest ancestor that exists decides whether the path can be made.
  fs::path ancestor = path;
  while (true) {
    if (!ancestor.has_parent_path() || ancestor.parent_path() == ancestor)
      return styled(Style{}.red(), "missing (no writable parent)");
    ancestor = ancestor.parent_path();
    if (::stat(ancestor.c_str(), &st) == 0) break;
  }
  if (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) return styled(Style{}.dim(), "missing (can create)");
  return styled(Style{}.red(), "missing (read-only parent)");
}

base::Expected<ProviderCheckSuccess, ProviderCheckError> check_provider() {
  const auto& config = config::Config::global();
  auto provider = config.get_nuvex_provider();
  auto model = config.get_nuvex_model();
  if (!provider) return std::unexpected(Unconfigured{"Provider:", provider.error().display()});
  if (!model) return std::unexpected(Unconfigured{"Model:", model.error().display()});

  auto base_config = providers::base_model_config_from_user_config(*provider, *model);
  if (!base_config) return std::unexpected(InvalidModel{base_config.error().message()});
  auto model_config = providers::materialize_model_config(*provider, std::move(*base_config));
  if (!model_config) return std::unexpected(InvalidModel{model_config.error().message()});

  auto created = providers::init::create(*provider, {});
  if (!created) {
    const std::string message = created.error().full_message();
    const bool auth_hint =
        message.find("not found") != std::string::npos || message.find("API_KEY") != std::string::npos;
    return std::unexpected(CreateFailed{message, auth_hint});
  }

  const std::vector<conversation::Message> messages{conversation::Message::user().with_text("Say 'ok'")};
  const auto started = std::chrono::steady_clock::now();
  auto reply = session_context::with_session_id("check", [&] {
    return providers::within_check_bound(
        [&](const base::CancellationToken& bounded) { return (*created)->complete(*model_config, "", messages, {}, bounded); });
  });
  if (!reply) return std::unexpected(RequestError{std::move(reply).error()});
  return ProviderCheckSuccess{*provider, *model, std::chrono::steady_clock::now() - started};
}

base::Result<void> handle_info(bool verbose, bool check) {
  std::string out = heading("nuvex Version:");
  out += aligned_line("Version:", version(), kLabelWidth);
  out += "\n";
  out += heading("Paths:");

  const fs::path config_dir = config::Paths::config_dir();
  const std::pair<std::string_view, fs::path> rows[] = {
      {"Config dir:", config_dir},
      {"Config yaml:", config_dir / "config.yaml"},
      {"Sessions DB (sqlite):", config::Paths::in_data_dir("sessions") / "sessions.db"},
      {"Logs dir:", config::Paths::in_state_dir("logs")},
  };
  std::size_t path_width = 0;
  for (const auto& [_, path] : rows) path_width = std::max(path_width, base::to_valid_utf8(path.native()).size());
  path_width += 4;
  for (const auto& [label, path] : rows) {
    std::string status = check_path_status(path);
    // A settings file that does not parse is read as empty: say so here,
    // where the user looks for what nuvex reads.
    if (label == "Config yaml:" && status.empty())
      if (auto problem = config::settings_file_problem(path))
        status = styled(Style{}.red(), problem->kind() == config::ConfigError::Kind::DeserializeError
                                           ? "does not parse, read as empty: " + problem->text()
                                           : "cannot be read, read as empty: " + problem->display());
    out += pad(label, kLabelWidth) + pad(base::to_valid_utf8(path.native()), path_width) + status + "\n";
  }

  if (verbose) {
    out += "\n";
    out += heading("nuvex Configuration:");
    term::write(Stream::Out, out);
    out.clear();
    auto values = config::Config::global().all_values();
    if (!values) return std::unexpected(values.error().into_error());
    out += config_listing(*values);
  }

  if (check) {
    out += "\n";
    out += heading("Provider Check:");
    term::write(Stream::Out, out);
    out.clear();
    const auto outcome = check_provider();
    out += check_lines(outcome);
    term::write(Stream::Out, out);
    if (!outcome) return base::fail("provider check failed");
    return {};
  }
  term::write(Stream::Out, out);
  return {};
}

}  // namespace nuvex::cli::info
