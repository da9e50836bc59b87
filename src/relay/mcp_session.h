// The MCP session the server opened in answer to "initialize": learnt by
// the relay of that answer, carried by every later request, ended with a
// DELETE when input ends. Thread-safe; its lock guards nothing else and is
// held only to swap a pointer.
#pragma once

#include <memory>
#include <mutex>

#include "link/send.h"

namespace tessaril::relay {

class McpSession {
 public:
  McpSession() : state_(std::make_shared<const link::McpState>()) {}

  std::shared_ptr<const link::McpState> current() const {
    std::lock_guard<std::mutex> hold(lock_);
    return state_;
  }

  // Both values change together, so that no request carries a session id
  // with the protocol version of another session.
  void learn(link::McpState state) {
    auto next = std::make_shared<const link::McpState>(std::move(state));
    std::lock_guard<std::mutex> hold(lock_);
    state_ = std::move(next);
  }

 private:
  mutable std::mutex lock_;
  std::shared_ptr<const link::McpState> state_;
};

}  // namespace tessaril::relay
