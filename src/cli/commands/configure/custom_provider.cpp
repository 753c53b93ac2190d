#include "cli/commands/configure/custom_provider.hpp"

#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "base/utf8.hpp"
#include "providers/declarative/custom_providers.hpp"
#include "store/config/config.hpp"
#include "term/widgets.hpp"

namespace nuvex::cli::configure {

namespace {

std::vector<SelectItem> api_types() {
  return {
      {"openai_compatible", "OpenAI Compatible", "Uses OpenAI API format"},
      {"anthropic_compatible", "Anthropic Compatible", "Uses Anthropic API format"},
      {"ollama_compatible", "Ollama Compatible", "Uses Ollama API format"},
  };
}

// The pieces between commas, trimmed, empty ones dropped.
std::vector<std::string> comma_list(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    const auto comma = text.find(',');
    const auto piece = base::trim_white_space(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

// An unsigned decimal number of seconds, with an optional leading "+".
std::optional<std::uint64_t> parse_seconds(std::string_view text) {
  text = base::trim_white_space(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

Validator refuse_blank(std::string message) {
  return [message = std::move(message)](std::string_view text) -> std::optional<std::string> {
    if (base::trim_white_space(text).empty()) return message;
    return std::nullopt;
  };
}

// The masked inputs refuse an empty line as the text inputs do.
PasswordOptions required_secret() {
  PasswordOptions options;
  options.validate = [](std::string_view text) -> std::optional<std::string> {
    if (text.empty()) return "Input required";
    return std::nullopt;
  };
  return options;
}

InputOptions text_input(std::string placeholder, Validator validate = {}) {
  InputOptions options;
  options.placeholder = std::move(placeholder);
  options.validate = std::move(validate);
  return options;
}

InputOptions optional_input(std::string placeholder) {
  InputOptions options = text_input(std::move(placeholder));
  options.required = false;
  return options;
}

}  // namespace

base::Result<void> add_provider(Prompter& prompter) {
  providers::declarative::CustomProviderParams params;
  params.engine = NUVEX_TRY(prompter.select("What type of API is this?", api_types()));

  params.display_name = NUVEX_TRY(
      prompter.input("What should we call this provider?",
                     text_input("Your Provider Name", [](std::string_view text) -> std::optional<std::string> {
                       if (text.empty()) return "Please enter a name";
                       return std::nullopt;
                     })));
  params.api_url = NUVEX_TRY(
      prompter.input("Provider API URL:",
                     text_input("https://api.example.com/v1", [](std::string_view text) -> std::optional<std::string> {
                       if (text.starts_with("http://") || text.starts_with("https://")) return std::nullopt;
                       return "URL must start with either http:// or https://";
                     })));

  params.requires_auth = NUVEX_TRY(prompter.confirm("Does this provider require authentication?", true));
  if (params.requires_auth) {
    const std::vector<SelectItem> methods{
        {"static", "Static API key", "Enter a fixed API key now"},
        {"command", "Command (refreshable)", "Run a command to fetch/refresh a short-lived credential"},
    };
    const std::string method =
        NUVEX_TRY(prompter.select("How should nuvex obtain credentials for this provider?", methods));
    if (method == "command") {
      providers::declarative::AuthConfig auth;
      auth.command =
          NUVEX_TRY(prompter.input("Command to run for the credential:",
                                   text_input("/path/to/get-token.sh", refuse_blank("Please enter a command"))));
      auth.args = comma_list(
          NUVEX_TRY(prompter.input("Command arguments (comma-separated, optional):", optional_input("--flag, value"))));
      InputOptions interval;
      interval.default_value = "3600";
      interval.validate = [](std::string_view text) -> std::optional<std::string> {
        if (parse_seconds(text)) return std::nullopt;
        return "Please enter a whole number of seconds";
      };
      auth.refresh_interval = *parse_seconds(NUVEX_TRY(
          prompter.input("Refresh interval in seconds (0 to only refresh after an auth failure):", interval)));
      params.api_key = std::string();
      params.auth = std::move(auth);
    } else {
      params.api_key = NUVEX_TRY(prompter.password("API key:", required_secret()));
    }
  }

  const auto names = comma_list(NUVEX_TRY(
      prompter.input("Available models (separate with commas):",
                     text_input("model-a, model-b, model-c", refuse_blank("Please enter at least one model name")))));
  for (const auto& name : names) {
    provider_types::ModelInfo model;
    model.name = name;
    params.models.push_back(std::move(model));
  }
  params.supports_streaming = NUVEX_TRY(prompter.confirm("Does this provider support streaming responses?", true));
  const std::string base_path = NUVEX_TRY(prompter.input("API base path (optional, press Enter to skip):",
                                                         optional_input("e.g., v1/chat/completions or project_id/v1")));
  if (!base::trim_white_space(base_path).empty()) params.base_path = base_path;
  params.headers = NUVEX_TRY(collect_custom_headers(prompter));

  const auto created = NUVEX_TRY(providers::declarative::create_custom_provider(params));

  if (!created.models.empty()) {
    std::vector<SelectItem> rows;
    for (const auto& model : created.models) rows.push_back({model.name, model.name, ""});
    // Cancelling here keeps the provider, just not as the active one.
    auto chosen = prompter.select("Which model should be the default?", rows);
    if (!chosen && !term::is_interrupted(chosen.error())) return std::unexpected(std::move(chosen).error());
    if (chosen) {
      const auto& config = config::Config::global();
      if (auto active = config.set_nuvex_provider(created.name); !active)
        return std::unexpected(active.error().into_error());
      if (auto active = config.set_nuvex_model(*chosen); !active) return std::unexpected(active.error().into_error());
    }
  }
  return prompter.outro("Custom provider added: " + params.display_name);
}

base::Result<std::optional<std::map<std::string, std::string>>> collect_custom_headers(Prompter& prompter) {
  std::map<std::string, std::string> headers;
  if (!NUVEX_TRY(prompter.confirm("Does this provider require custom headers?", false))) return std::nullopt;
  for (;;) {
    const std::string name = NUVEX_TRY(prompter.input("Header name:", optional_input("e.g., x-origin-client-id")));
    if (name.empty()) break;
    headers[name] = NUVEX_TRY(prompter.password("Value for '" + name + "':", required_secret()));
    if (!NUVEX_TRY(prompter.confirm("Add another header?", false))) break;
  }
  if (headers.empty()) return std::nullopt;
  return headers;
}

}  // namespace nuvex::cli::configure
