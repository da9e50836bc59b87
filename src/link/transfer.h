// One exchange as an event loop carries it: the request, the reply being
// filled in (by the callbacks of callbacks.h), and the HTTP client's handle,
// set up and concluded here. Everything here runs on the thread of the loop
// that carries the exchange.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "link/events.h"
#include "link/native.h"
#include "link/request.h"

namespace tessaril::link {

struct Transfer {
  // Why a callback ended the exchange early; `asked`: through the request's
  // `stop` or `endStream`.
  enum class EndedBy { none, repeat, oversized, headers, memory, idle, asked };
  using Clock = std::chrono::steady_clock;

  Transfer(Request r, Done d) : request(std::move(r)), done(std::move(d)) {}

  // Back-pressure: while `*pauseStreams` is true, an event stream is not
  // read on; the transfer waits paused in `pausedIn`, its loop's list,
  // until the loop lets it go on.
  const std::atomic<bool>* pauseStreams = nullptr;
  std::vector<Transfer*>* pausedIn = nullptr;
  bool paused = false;

  Request request;
  Done done;
  json::Parser* parser = nullptr;  // the carrying loop's, once launched
  Reply reply;
  std::string body;  // becomes reply.body when the exchange ends
  std::unique_ptr<EventStream> events;  // when the answer is an event stream
  bool judged = false;                  // whether the answer's kind is known
  CURL* easy = nullptr;
  std::size_t headerBytes = 0;
  int sends = 0;  // times the request was about to go out
  EndedBy endedBy = EndedBy::none;
  Clock::time_point started;
  Clock::time_point lastData;   // the start, or the last byte of the answer
  Clock::time_point lastEvent;  // the start, or the last event dispatched
};

// Callbacks that open and close the loop's sockets, with their data.
struct SocketHooks {
  curl_opensocket_callback open;
  curl_closesocket_callback close;
  void* data;
};

// A handle with the options every exchange shares already set; nothing when
// the library cannot make one.
CURL* newHandle(const SocketHooks& hooks);

// Sets on `easy` everything that belongs to `t` alone, so that nothing of
// the handle's previous exchange is left over.
void prepare(CURL* easy, Transfer& t);

// Fills in the reply from the way the exchange ended.
void conclude(Transfer& t, CURLcode code);

// Ends `t` with `problem` before it ever reached the server.
void refuse(Transfer* t, std::string problem);

// Hands the reply to `done` and frees the transfer.
void complete(Transfer* t);

}  // namespace tessaril::link
