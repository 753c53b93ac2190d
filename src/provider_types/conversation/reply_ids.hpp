#pragma once

// The ids of one model call's answer, kept unique within the session.
//
// A provider names its answer with its own completion id, and nothing
// obliges a server to vary it: one that answers every call with "c1" would
// give every answer of a session the same id, and whatever goes by message id
// (folding streamed parts, hiding a summarised tool pair, attaching usage,
// marking a tool request) would take them for one message. An id that an
// earlier message of the session already holds is replaced by a fresh one;
// the parts of one answer, which share an id, go on sharing its replacement.
// A unique id is kept as the provider sent it.

#include <span>
#include <string>
#include <vector>

#include "provider_types/conversation/message.hpp"

namespace nuvex::conversation {

class ReplyIds {
 public:
  // `earlier`: the session's messages from before this call, hidden ones
  // included; it is read only during the call.
  void assign(Message& message, std::span<const Message> earlier);

 private:
  struct Given {
    std::string id;
    std::string used;
  };
  // Each id the provider gave in this call, with the id its parts carry.
  std::vector<Given> given_;
};

}  // namespace nuvex::conversation
