#pragma once

// The answers that take the provider dialog to OpenAI with a key, through
// the advanced settings to a host of the test's choosing, and to one model.

#include <string>

#include "fakes/scripted_prompter.hpp"

namespace nuvex::cli::configure {

inline void script_openai_dialog(testing::ScriptedPrompter& prompter, const std::string& host, const std::string& model,
                                 const std::string& key = "sk-test-secret") {
  prompter.then("Which model provider should we use?", std::string("openai"))
      .then("Would you like to set OPENAI_API_KEY? (optional)", true)
      .then("Enter value for OPENAI_API_KEY", key)
      .then("Would you like to configure advanced settings?", true)
      .then("Enter OPENAI_BASE_URL (optional, press Enter to skip)", std::string())
      .then("Provider OpenAI requires OPENAI_HOST, please enter a value", host)
      .then("Provider OpenAI requires OPENAI_BASE_PATH", std::string())
      .then("Enter OPENAI_ORGANIZATION", std::string())
      .then("Enter OPENAI_PROJECT", std::string())
      .then("Would you like to set OPENAI_CUSTOM_HEADERS? (optional)", false)
      .then("Enter OPENAI_TIMEOUT", std::string())
      .then("Select a model:", model);
}

}  // namespace nuvex::cli::configure
