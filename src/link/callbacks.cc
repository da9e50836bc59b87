#include "link/callbacks.h"

#include <algorithm>
#include <cstdint>

#include "link/problems.h"
#include "text/ascii.h"

namespace tessaril::link {
namespace {

// An announced length is believed this far when the body's buffer is made;
// beyond it the buffer grows with what actually arrives.
constexpr std::size_t kTrustedLength = 16 << 20;
// How long a stream that nothing more is awaited from may stay silent
// before it is ended; the progress calls, at least once a second, see to
// it.
constexpr std::chrono::milliseconds kSilenceBeforeEnd{200};

}  // namespace

bool isEventStream(CURL* easy) {
  char* type = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type) != CURLE_OK ||
      type == nullptr) {
    return false;
  }
  std::string_view value(type);
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
    value.remove_suffix(1);
  }
  return text::equalsIgnoringCase(value, "text/event-stream");
}

size_t onBody(char* data, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->lastData = Transfer::Clock::now();
  if (!t->judged) {
    t->judged = true;
    if (t->request.onEvent && isEventStream(t->easy)) {
      try {
        t->events = std::make_unique<EventStream>([t](json::Padded data) {
          t->lastEvent = Transfer::Clock::now();
          t->request.onEvent(std::move(data), t->reply.headers, *t->parser);
        });
        curl_off_t announced = -1;
        curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T,
                          &announced);
        if (announced > 0) {
          t->events->expect(
              std::min(static_cast<std::size_t>(announced), kTrustedLength));
        }
      } catch (...) {
        t->endedBy = Transfer::EndedBy::memory;
        return 0;
      }
    }
  }
  if (t->events) {
    // While the agent does not read what came already, the rest waits in
    // the socket, where TCP holds the server back, rather than in memory.
    // Nothing of `data` is taken: the library hands it over again once
    // the transfer goes on.
    if (t->pauseStreams != nullptr &&
        t->pauseStreams->load(std::memory_order_acquire)) {
      if (!t->paused) {
        try {
          t->pausedIn->push_back(t);
        } catch (...) {
          t->endedBy = Transfer::EndedBy::memory;
          return 0;
        }
        t->paused = true;
      }
      return CURL_WRITEFUNC_PAUSE;
    }
    // Once nothing more is awaited, what still comes is read, and the
    // stream, which a server may keep open, ends there (or in onProgress,
    // if it stays silent).
    const bool settled = t->request.stop && t->request.stop->load();
    try {
      if (t->events->feed(std::string_view(data, n), kMaxAnswerBytes)) {
        if (!settled) return n;
        t->endedBy = Transfer::EndedBy::asked;
        return 0;
      }
      t->endedBy = Transfer::EndedBy::oversized;
    } catch (...) {
      t->endedBy = Transfer::EndedBy::memory;
    }
    return 0;
  }
  std::string& body = t->body;
  curl_off_t announced = -1;
  if (body.empty()) {
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  }
  if (body.size() + n > kMaxAnswerBytes ||
      (announced > 0 &&
       static_cast<std::uint64_t>(announced) > kMaxAnswerBytes)) {
    t->endedBy = Transfer::EndedBy::oversized;
    return 0;  // ends the exchange
  }
  try {
    if (body.capacity() < body.size() + n + json::kPadding) {
      std::size_t want =
          std::max(body.capacity() * 2, body.size() + n + json::kPadding);
      if (announced > 0) {
        want = std::max(want, std::min(static_cast<std::size_t>(announced),
                                       kTrustedLength) +
                                  json::kPadding);
      }
      body.reserve(std::min(want, kMaxAnswerBytes + json::kPadding));
    }
    body.append(data, n);
  } catch (...) {
    t->endedBy = Transfer::EndedBy::memory;
    return 0;
  }
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->lastData = Transfer::Clock::now();
  t->headerBytes += n;
  if (t->headerBytes > kMaxHeaderBytes) {
    t->endedBy = Transfer::EndedBy::headers;
    return 0;
  }
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  // A new status line (after a 1xx answer) starts a new set of fields.
  if (line.substr(0, 5) == "HTTP/") {
    t->reply.headers.clear();
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
    value.remove_prefix(1);
  }
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
    value.remove_suffix(1);
  }
  try {
    t->reply.headers.add(std::string(line.substr(0, colon)),
                         std::string(value));
  } catch (...) {
    t->endedBy = Transfer::EndedBy::memory;
    return 0;
  }
  return n;
}

// Called each time the request is about to go out. The library sends it a
// second time, silently, when a reused connection dies before any answer
// came; but the server may have read it and acted (a click, a form sent)
// before the connection died, so a second time is refused.
int onPrerequest(void* user, char*, char*, int, int) noexcept {
  auto* t = static_cast<Transfer*>(user);
  if (++t->sends == 1) return CURL_PREREQFUNC_OK;
  t->endedBy = Transfer::EndedBy::repeat;
  return CURL_PREREQFUNC_ABORT;
}

// Called at least once a second while the exchange runs. The time-out
// counts from the last byte of the answer (or the start), so that a large
// answer that keeps coming is never cut off, and a server that is still at
// work gets exactly its time.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t,
               curl_off_t) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const auto now = Transfer::Clock::now();
  const auto idle = now - t->lastData;
  if (t->request.stop && t->request.stop->load()) {
    // The read that brings a stream's last answer is mostly followed at
    // once by the stream's end, and the connection then serves the next
    // exchange: a stream is ended only once it has been silent a moment.
    if (t->events && idle < kSilenceBeforeEnd) return 0;
    t->endedBy = Transfer::EndedBy::asked;
    return 1;
  }
  // A stream asked to end goes on while events come in a burst, and ends
  // once they pause; comments that keep it open do not count.
  if (t->request.endStream && t->request.endStream->load() &&
      (t->events || isEventStream(t->easy)) &&
      now - t->lastEvent >= kSilenceBeforeEnd) {
    t->endedBy = Transfer::EndedBy::asked;
    return 1;
  }
  // Paused for the agent's sake: the server is not the one keeping
  // silent.
  if (t->paused) return 0;
  if (idle < std::chrono::duration<double>(t->request.timeout)) return 0;
  t->endedBy = Transfer::EndedBy::idle;
  return 1;  // ends the exchange
}

}  // namespace tessaril::link
