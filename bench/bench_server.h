// An MCP-like HTTP/1.1 server on 127.0.0.1 for the end-to-end benchmark. It
// keeps connections alive and answers JSON-RPC the way the browser's server
// does: "initialize" opens a session (Mcp-Session-Id), a notification gets
// 202, tools/call echoes the id after the delay its `delayMs` argument asks
// for, with an image of `bytes` base64 characters when it asks for one, and
// DELETE ends the session. One thread accepts, one serves every connection,
// so that the server costs little next to what is measured.
// Thread-safe: the accessors may be called from any thread while it serves.
#pragma once

#include <memory>
#include <string>

namespace tessaril::bench {

inline constexpr const char* kBenchToken = "bench-token-0123456789";
inline constexpr const char* kBenchSession = "bench-session-1";
inline constexpr const char* kBenchProtocol = "2025-06-18";

class BenchServer {
 public:
  // Listens on a free port and serves until destroyed. When it cannot
  // listen, problem() says why and port() is 0. With `eventStream`, a
  // tools/call is answered as one server-sent event, the way servers that
  // stream their answers do.
  explicit BenchServer(bool eventStream = false);
  ~BenchServer();
  BenchServer(const BenchServer&) = delete;
  BenchServer& operator=(const BenchServer&) = delete;

  int port() const;
  const std::string& problem() const;
  int accepted() const;      // TCP connections accepted so far
  int peakInFlight() const;  // most requests received but not yet answered

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tessaril::bench
