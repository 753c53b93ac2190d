#pragma once

// The one long-lived claude program of a provider: how it is started, the
// record that holds it between turns, and the gate that lets one turn at a
// time talk to it.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/cancellation.hpp"
#include "base/deadline.hpp"
#include "provider_types/conversation/permission.hpp"
#include "provider_types/provider_error.hpp"
#include "providers/claude_code/control.hpp"
#include "providers/cli_child.hpp"
#include "providers/cli_temp_file.hpp"

namespace nuvex::providers::claude_code {

using conversation::NuvexMode;

// How long the program gets to answer initialize once started.
inline constexpr std::chrono::seconds kInitializeTimeout{30};
// How long a model listing waits for its short-lived program.
inline constexpr std::chrono::seconds kModelListingTimeout{10};
// How long a turn reads the rest of an abandoned one before going on.
inline constexpr std::chrono::seconds kDrainTimeout{30};

// "--input-format stream-json --output-format stream-json --verbose": what
// every start of the program begins with, model listing included.
std::vector<std::string> base_arguments();

// Only the approval modes let the program ask before it runs a tool; auto
// lets it run them unasked; chat gives it no flag (its own default).
bool asks_permission(NuvexMode mode);

// The full command line of a turn's program, in its fixed order.
std::vector<std::string> process_arguments(const std::optional<std::filesystem::path>& mcp_config,
                                           const std::filesystem::path& system_prompt_file, std::string_view model,
                                           NuvexMode mode);

struct CliProcess {
  cli::CliChild child;
  std::string current_model;
  cli::CliTempFile system_prompt_file;
  NuvexMode mode = NuvexMode::Auto;
  std::uint64_t next_request_id = 0;
  bool set_model_pending = false;
  bool response_pending = false;
  // Whether a user line went to this program yet: the first one carries the
  // conversation so far, which a fresh program does not know.
  bool has_context = false;
  // The output ended: the program is gone and must be started anew.
  bool dead = false;

  // The request gets the id "req_<n>".
  provider_types::ProviderResult<std::optional<base::Json>> send_control_request(
      const ControlRequestBody& body, const base::CancellationToken& token,
      std::optional<std::chrono::seconds> timeout = std::nullopt);

  // Reads and drops what is left of an abandoned turn, up to its "result" or
  // "error" line, for at most `kDrainTimeout`.
  void drain_pending_response(const base::CancellationToken& token);
};

struct SpawnRequest {
  std::filesystem::path command;
  std::optional<std::filesystem::path> mcp_config;
  std::filesystem::path temp_dir;
  std::string model;
  std::string system_prompt;
  NuvexMode mode = NuvexMode::Auto;
  std::chrono::milliseconds silence = cli::kSilenceBound;
};

// Writes the prompt file, starts the program and, when it may ask
// permission, initializes it.
provider_types::ProviderResult<std::unique_ptr<CliProcess>> spawn_process(const SpawnRequest& request,
                                                                         const base::CancellationToken& token);

// Lets one holder at a time use the process; unlike a mutex it may be
// released on another thread than took it, as a turn's stream may be.
class ProcessGate {
 public:
  class Hold {
   public:
    Hold() = default;
    explicit Hold(ProcessGate* gate) : gate_(gate) {}
    Hold(Hold&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Hold& operator=(Hold&& other) noexcept {
      if (this != &other) {
        release();
        gate_ = std::exchange(other.gate_, nullptr);
      }
      return *this;
    }
    ~Hold() { release(); }
    explicit operator bool() const { return gate_ != nullptr; }
    void release();

   private:
    ProcessGate* gate_ = nullptr;
  };

  // An empty hold when `token` is cancelled first.
  Hold acquire(const base::CancellationToken& token);

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool busy_ = false;
};

// What the provider and its turns share about the program.
struct ProcessCell {
  ProcessGate gate;
  // Used only by the holder of `gate`.
  std::unique_ptr<CliProcess> process;

  // Guards `running_mode`, read by mode changes that must not wait for a turn.
  std::mutex mode_lock;
  // The mode the live program was started with.
  std::optional<NuvexMode> running_mode;
};

}  // namespace nuvex::providers::claude_code
