#include "acp/session_names.hpp"

#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "acp/response_builder.hpp"
#include "base/log.hpp"
#include "base/task_pool.hpp"

namespace nuvex::acp {

namespace {
std::string send_error_text(const jsonrpc::CallError& error) {
  if (!error.detail.empty()) return error.detail;
  return error.kind == jsonrpc::CallError::Kind::Closed ? "connection closed" : "send failed";
}

void forward(const acp_sdk::ClientConnection& connection, const session::SessionNameUpdate& update) {
  if (auto sent = connection.session_update(session_name_notification(update)); !sent) {
    base::log::warn("Failed to send generated session name update",
                    {{"session_id", update.session_id}, {"error", send_error_text(sent.error())}});
  }
}

// One connection's names on their way out. A send may block on a client that
// reads nothing, so each connection's names are sent by a task of its own,
// started when some are waiting and ending when none are: one slow client
// holds up only its own names, which go out in the order they came.
struct NameOutbox : std::enable_shared_from_this<NameOutbox> {
  explicit NameOutbox(acp_sdk::ClientConnection connection) : connection(std::move(connection)) {}

  void post(session::SessionNameUpdate update) {
    {
      std::lock_guard lock(mu);
      waiting.push_back(std::move(update));
      if (sending) return;
      sending = true;
    }
    try {
      base::spawn([self = shared_from_this()] { self->send_waiting(); }).detach();
    } catch (const std::exception& e) {
      // Tried again with the next name.
      std::lock_guard lock(mu);
      sending = false;
      base::log::warn("Could not start sending generated session names", {{"error", e.what()}});
    }
  }

  void send_waiting() {
    for (;;) {
      session::SessionNameUpdate update;
      {
        std::lock_guard lock(mu);
        if (waiting.empty()) {
          sending = false;
          return;
        }
        update = std::move(waiting.front());
        waiting.pop_front();
      }
      try {
        forward(connection, update);
      } catch (const std::exception& e) {
        base::log::warn("Failed to send generated session name update",
                        {{"session_id", update.session_id}, {"error", e.what()}});
      }
    }
  }

  const acp_sdk::ClientConnection connection;
  std::mutex mu;
  std::deque<session::SessionNameUpdate> waiting;
  bool sending = false;
};

struct NameRoute {
  std::shared_ptr<NameOutbox> outbox;
  base::Receiver<session::SessionNameUpdate> receiver;
};

// Names are rare and every connection of a server has a channel for them, so
// one task serves all the channels rather than a thread waiting on each. It
// runs while any channel is open and is started again by the next one.
class NameForwarding : public std::enable_shared_from_this<NameForwarding> {
 public:
  static const std::shared_ptr<NameForwarding>& shared() {
    static const auto forwarding = std::make_shared<NameForwarding>();
    return forwarding;
  }

  void add(NameRoute route) {
    route.receiver.attach(signal_);
    {
      std::lock_guard lock(mu_);
      added_.push_back(std::move(route));
      if (!running_) {
        running_ = true;
        base::spawn([self = shared_from_this()] { self->run(); }).detach();
      }
    }
    signal_->notify();
  }

 private:
  void run() {
    std::vector<NameRoute> routes;
    for (;;) {
      // Read before the channels are tried: a push after the tries moves it
      // on, so the wait below cannot miss it.
      const auto seen = signal_->sequence();
      {
        std::lock_guard lock(mu_);
        for (auto& route : added_) routes.push_back(std::move(route));
        added_.clear();
        if (routes.empty()) {
          running_ = false;
          return;
        }
      }
      // Each channel is drained in order; one that is closed and empty is
      // done, which releases its connection.
      std::erase_if(routes, [](NameRoute& route) {
        for (;;) {
          auto update = route.receiver.try_recv();
          if (!update) return update.error() == base::TryError::Closed;
          route.outbox->post(std::move(*update));
        }
      });
      if (routes.empty()) continue;
      (void)signal_->wait_changed(seen, base::CancellationToken{});
    }
  }

  const std::shared_ptr<base::ChannelSignal> signal_ = std::make_shared<base::ChannelSignal>();
  std::mutex mu_;
  std::vector<NameRoute> added_;
  bool running_ = false;
};
}  // namespace

acp_sdk::SessionNotification session_name_notification(const session::SessionNameUpdate& update) {
  acp_sdk::SessionInfoUpdate info;
  info.title = update.name;
  info.updated_at = response_builder::format_utc_z(update.updated_at);
  info.meta = base::Json{{"messageCount", update.message_count}, {"userSetName", update.user_set_name}};
  return acp_sdk::SessionNotification{update.session_id, std::move(info), std::nullopt};
}

base::Sender<session::SessionNameUpdate> spawn_session_name_update_notifier(acp_sdk::ClientConnection connection) {
  auto [sender, receiver] = base::unbounded_channel<session::SessionNameUpdate>();
  NameForwarding::shared()->add(
      NameRoute{std::make_shared<NameOutbox>(std::move(connection)), std::move(receiver)});
  return std::move(sender);
}

}  // namespace nuvex::acp
