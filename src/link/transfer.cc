#include "link/transfer.h"

#include <algorithm>
#include <cmath>

#include "link/callbacks.h"
#include "link/problems.h"

namespace tessaril::link {
namespace {

// Each exchange under way holds one: a few reads for an answer of some MB,
// and little memory to fault in when thousands start at once.
constexpr long kReceiveBufferBytes = 64 * 1024;

// Seconds the whole exchange may last.
double longest(const Request& r) {
  const double most = kLongestTimeout;
  return r.within > 0 ? std::min(r.within, most) : most;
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
    if (t.endedBy != Transfer::EndedBy::none) {
      reply.problem = whyEnded(t.endedBy, t.request.timeout);
      // Sent, and not answered in time: the server may still be at work.
      reply.timedOut = t.endedBy == Transfer::EndedBy::idle && t.sends > 0;
      reply.stopped = t.endedBy == Transfer::EndedBy::asked;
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
  if (t.endedBy == Transfer::EndedBy::oversized) {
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
    reply.problem = whyEnded(Transfer::EndedBy::memory, t.request.timeout);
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
