// What the operations cost a state-machine step: one step of the session's
// whole list (every operation's pass, the gathering of tools, prompt parts
// and notes, then the model call) beside a step of the inference entry
// alone, both over the same stored session of 1,000 messages (its last the
// user's question) and the same scripted provider, answering text. The
// session is loaded once and no step's effects are applied, so every step
// sees the same session. Prints µs per step (median and 90th percentile of
// the timed steps) and the ratio of the medians.
//
//   state_machine_ops_bench [--steps N]   (N >= 10, default 500)

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_engine/emitter.hpp"
#include "bench_root.hpp"
#include "core/agents/agent.hpp"
#include "core/session/session_manager.hpp"
#include "core/turn/machine/assembly.hpp"
#include "core/turn/machine/session_loader.hpp"
#include "fakes/scripted_provider.hpp"
#include "fakes/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nuvex;
using conversation::Message;
using nuvex::bench::check;
using nuvex::bench::chunk;
using nuvex::bench::usage_item;
using provider_types::MessageStreamItem;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 1'000;

void use_temp_root(const fs::path& root) {
  bench::use_temp_root(root, {"NUVEX_MAX_TURNS", "NUVEX_AUTO_COMPACT_THRESHOLD", "NUVEX_TOOL_CALL_CUTOFF"});
  // A known limit, so that the compaction operation measures the session
  // (the recorded total below stays under its threshold).
  ::setenv("NUVEX_CONTEXT_LIMIT", "128000", 1);
}

std::vector<Message> stored_conversation() {
  std::vector<Message> messages;
  messages.reserve(kMessages);
  for (int i = 0; i + 1 < kMessages; ++i) {
    const std::string text =
        fmt::format("Message {} of the session, a sentence or two about the work in hand and what came of it.", i);
    messages.push_back(
        (i % 2 == 0 ? Message::user() : Message::assistant()).with_text(text).with_id(fmt::format("msg_{}", i)));
  }
  messages.push_back(Message::user().with_text("And what should we do next?").with_id("msg_last"));
  return messages;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double p90(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() * 9 / 10];
}

// µs of each timed step of `machine` over `session`, after a few untimed.
std::vector<double> time_steps(turn::machine::NuvexStateMachine& machine, const session::Session& session, int steps) {
  auto channel = agent_engine::make_event_channel({}, 4096);
  auto drain = [&] {
    while (channel.receiver.try_recv()) {}
  };
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(steps));
  for (int i = -10; i < steps; ++i) {
    const auto start = Clock::now();
    auto result = machine.step(session, channel.emitter);
    const double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    check(result, "step");
    if (!*result || (*result)->operation != "llm") {
      fmt::print(stderr, "the step did not end in the model call ({})\n", *result ? (*result)->operation : "none");
      std::exit(1);
    }
    drain();
    if (i >= 0) us.push_back(elapsed);
  }
  return us;
}

}  // namespace

int main(int argc, char** argv) {
  int steps = 500;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--steps" && i + 1 < argc) {
      steps = std::max(10, std::atoi(argv[++i]));
    } else {
      fmt::print(stderr, "usage: state_machine_ops_bench [--steps N]\n");
      return 2;
    }
  }
  fakes::TempDir temp("nuvex-state-machine-ops-bench");
  use_temp_root(temp.path());
  fs::create_directories(temp.path() / "work");

  auto created = session::SessionManager::create(temp.path() / "data");
  check(created, "session store");
  auto sessions = std::make_shared<session::SessionManager>(std::move(*created));
  auto permissions = config::PermissionManager::create(temp.path() / "permissions");
  check(permissions, "permission store");
  auto provider = std::make_shared<fakes::ScriptedProvider>();
  provider->record_calls = false;
  provider->replies.emplace_back(std::vector<MessageStreamItem>{
      chunk(Message::assistant().with_text("Carry on with the plan.").with_id("msg_reply")), usage_item()});

  agents::AgentConfig config;
  config.session_manager = sessions;
  config.permission_manager = std::move(*permissions);
  config.disable_hooks = true;
  config.disable_session_naming = true;
  auto agent = agents::Agent::with_config(std::move(config));
  agent->provider_slot()->set(provider);

  // A stored session of the 1,000 messages; `recorded`: with the context's
  // size on record, as after an earlier model call, so the compaction
  // operation reads it rather than counting the session.
  const auto messages = stored_conversation();
  auto stored_session = [&](bool recorded) {
    auto s = sessions->create_session(temp.path() / "work", "bench", session::SessionType::User,
                                      conversation::NuvexMode::Auto, {});
    check(s, "create session");
    check(sessions->update(s->id).provider_name("scripted").model_config(provider_types::ModelConfig("m")).apply({}),
          "store provider");
    check(sessions->add_messages(s->id, messages, {}), "store messages");
    if (recorded) {
      conversation::Usage usage;
      usage.input_tokens = 39'000;
      usage.output_tokens = 1'000;
      usage.total_tokens = 40'000;
      check(sessions->update(s->id).usage(usage).accumulated_usage(usage).apply({}), "store usage");
    }
    auto loaded = turn::machine::SessionManagerLoader(sessions).load(s->id);
    check(loaded, "load session");
    return std::move(*loaded);
  };

  fmt::print("one step over a stored session of {} messages, scripted provider, {} timed steps each\n", kMessages,
             steps / 4 * 4);
  fmt::print("  {:<44} {:>14} {:>14}\n", "", "median µs", "p90 µs");
  std::shared_ptr<turn::machine::NuvexStateMachine> last_full;
  std::optional<session::Session> last_session;
  for (const bool recorded : {true, false}) {
    const session::Session session = stored_session(recorded);
    const agents::types::SessionConfig session_config{session.id, std::nullopt, std::nullopt, std::nullopt};
    auto turn = turn::TurnContext::begin(*agent, session.id);
    check(turn, "turn context");
    auto assembled = turn::machine::create_state_machine(*agent, *turn, session_config, {});
    check(assembled, "assembly");
    auto& full = *assembled->machine;
    std::vector<turn::machine::NuvexStep> inference_only;
    for (const auto& step : full.steps())
      if (step.is_inference()) inference_only.push_back(step);
    turn::machine::NuvexStateMachine alone(std::move(inference_only), {});

    // In turn, so that both see the same machine state.
    std::vector<double> full_us, alone_us;
    for (int round = 0; round < 4; ++round) {
      auto a = time_steps(full, session, steps / 4);
      auto b = time_steps(alone, session, steps / 4);
      full_us.insert(full_us.end(), a.begin(), a.end());
      alone_us.insert(alone_us.end(), b.begin(), b.end());
    }
    fmt::print("{}\n", recorded ? "context size on record" : "no context size on record (counted at every step)");
    fmt::print("  {:<44} {:>14.1f} {:>14.1f}\n", fmt::format("full list ({} entries)", full.steps().size()),
               median(full_us), p90(full_us));
    fmt::print("  {:<44} {:>14.1f} {:>14.1f}\n", "inference entry alone", median(alone_us), p90(alone_us));
    fmt::print("  full / inference alone: {:.2f}x (aim <= 1.3x)\n", median(full_us) / median(alone_us));
    if (recorded) {
      last_full = assembled->machine;
      last_session.emplace(session);
    }
  }
  const auto& full = *last_full;
  const session::Session& session = *last_session;

  // Where the difference goes: each operation's pass and its share of the
  // gathering, asked directly over the session with its size on record.
  fmt::print("per operation, median µs of {} calls: run / tools + prompt parts + notes\n", steps / 4);
  auto channel = agent_engine::make_event_channel({}, 4096);
  const auto& conversation = *session.conversation;
  for (const auto& step : full.steps()) {
    if (step.is_inference()) continue;
    auto& op = step.as_operation();
    std::vector<double> run_us, gather_us;
    for (int i = 0; i < steps / 4; ++i) {
      auto start = Clock::now();
      auto ran = op.run(session, conversation, channel.emitter);
      run_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      check(ran, op.name());
      start = Clock::now();
      auto tools = op.inference_tools(session);
      auto parts = op.prompt_parts(session, conversation);
      auto notes = op.moim_parts(session, conversation);
      gather_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      check(tools, op.name());
      check(parts, op.name());
      check(notes, op.name());
      while (channel.receiver.try_recv()) {}
    }
    fmt::print("  {:<34} {:>10.1f} / {:>10.1f}\n", op.name(), median(run_us), median(gather_us));
  }
  return 0;
}
