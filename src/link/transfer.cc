#include "link/transfer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "link/problems.h"
#include "text/ascii.h"

namespace tessaril::link {
namespace {

// Each exchange under way holds one: a few reads for an answer of some MB,
// and little memory to fault in when thousands start at once.
constexpr long kReceiveBufferBytes = 64 * 1024;
// An announced length is believed this far when the body's buffer is made;
// beyond it the buffer grows with what actually arrives.
constexpr std::size_t kTrustedLength = 16 << 20;
// How long a stream that nothing more is awaited from may stay silent
// before it is ended; the progress calls, at least once a second, see to
// it.
constexpr std::chrono::milliseconds kSilenceBeforeEnd{200};

// The answer's Content-Type is text/event-stream, parameters aside.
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

// Seconds the whole exchange may last.
double longest(const Request& r) {
  const double most = kLongestTimeout;
  return r.within > 0 ? std::min(r.within, most) : most;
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
        t->stop = Transfer::Stop::memory;
        return 0;
      }
    }
  }
  if (t->events) {
    // While the agent does not read what came already, the rest waits in
    // the socket, where TCP holds the server back, rather than in memory.
    // Nothing of `data` is taken: the library hands it over again once
    // the transfer goes on.
    if (t->hold != nullptr && t->hold->load(std::memory_order_acquire)) {
      if (!t->held) {
        try {
          t->heldBy->push_back(t);
        } catch (...) {
          t->stop = Transfer::Stop::memory;
          return 0;
        }
        t->held = true;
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
        t->stop = Transfer::Stop::asked;
        return 0;
      }
      t->stop = Transfer::Stop::oversized;
    } catch (...) {
      t->stop = Transfer::Stop::memory;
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
    t->stop = Transfer::Stop::oversized;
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
    t->stop = Transfer::Stop::memory;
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
    t->stop = Transfer::Stop::headers;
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
    t->stop = Transfer::Stop::memory;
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
  t->stop = Transfer::Stop::repeat;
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
    t->stop = Transfer::Stop::asked;
    return 1;
  }
  // A stream asked to end goes on while events come in a burst, and ends
  // once they pause; comments that keep it open do not count.
  if (t->request.endStream && t->request.endStream->load() &&
      (t->events || isEventStream(t->easy)) &&
      now - t->lastEvent >= kSilenceBeforeEnd) {
    t->stop = Transfer::Stop::asked;
    return 1;
  }
  // Held back for the agent's sake: the server is not the one keeping
  // silent.
  if (t->held) return 0;
  if (idle < std::chrono::duration<double>(t->request.timeout)) return 0;
  t->stop = Transfer::Stop::idle;
  return 1;  // ends the exchange
}

}  // namespace

CURL* newHandle(const SocketHooks& hooks) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return nullptr;
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // The token goes to the vetted host and nowhere else: no proxy, whatever
  // the environment says, and no redirect.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http");
  // The speed check wakes each exchange once a second, so that onProgress
  // runs however quiet the connection is; the time-out itself is
  // onProgress's, and the check's own limit lies far beyond it.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &onPrerequest);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, hooks.open);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, hooks.data);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, hooks.close);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, hooks.data);
  return easy;
}

void prepare(CURL* easy, Transfer& t) {
  t.easy = easy;
  const Request& r = t.request;
  curl_easy_setopt(easy, CURLOPT_CURLU, r.url.parsed().handle);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
  const std::string_view body = r.body ? *r.body : std::string_view();
  if (r.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER,
                   r.headers ? r.headers->built().list : nullptr);
  // The time-out counts time without an answer's bytes (onProgress);
  // connecting counts as well.
  const long idleMs = std::lround(r.timeout * 1000);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, idleMs));
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(std::ceil(r.timeout)) + 60);
  // A bound on the whole exchange, which a server that sends a byte now
  // and then never lets the time-out between bytes reach.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                   std::max(1L, std::lround(longest(r) * 1000)));
  t.started = t.lastData = t.lastEvent = Transfer::Clock::now();
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
}

void conclude(Transfer& t, CURLcode code) {
  Reply& reply = t.reply;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &reply.status);
  if (code != CURLE_OK) {
    if (t.stop != Transfer::Stop::none) {
      reply.problem = stopped(t.stop, t.request.timeout);
      // Sent, and not answered in time: the server may still be at work.
      reply.timedOut = t.stop == Transfer::Stop::idle && t.sends > 0;
      reply.stopped = t.stop == Transfer::Stop::asked;
    } else if (code == CURLE_OPERATION_TIMEDOUT &&
               Transfer::Clock::now() - t.started >=
                   std::chrono::duration<double>(longest(t.request))) {
      reply.problem = tookTooLong(longest(t.request));
    } else {
      long osErrno = 0;
      curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &osErrno);
      reply.problem = describe(code, osErrno, t.request.timeout);
    }
  }
  if (t.stop == Transfer::Stop::oversized) {
    reply.oversized = true;
    t.body = std::string();
  }
  if (t.events) {
    reply.eventStream = true;
    reply.lastEventID = t.events->lastEventID();
  } else if (t.request.onEvent && t.body.empty() && reply.status >= 200 &&
             reply.status <= 299) {
    // A stream that ended before its first byte was a stream all the same.
    reply.eventStream = isEventStream(t.easy);
  }
  try {
    reply.body = json::Padded(std::move(t.body));
  } catch (...) {
    // Without room to parse in place, the body cannot be judged.
    reply.body = json::Padded();
    reply.problem = stopped(Transfer::Stop::memory, t.request.timeout);
  }
}

void refuse(Transfer* t, std::string problem) {
  t->reply = Reply{};
  t->reply.problem = std::move(problem);
  complete(t);
}

void complete(Transfer* t) {
  auto done = std::move(t->done);
  Reply reply = std::move(t->reply);
  // One refused before any loop took it is read with a parser of its own;
  // such a reply has no body to read anyway.
  json::Parser* parser = t->parser;
  delete t;
  if (parser != nullptr) {
    done(std::move(reply), *parser);
    return;
  }
  json::Parser spare;
  done(std::move(reply), spare);
}

}  // namespace tessaril::link
