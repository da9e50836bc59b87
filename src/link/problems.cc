/*
 * Turns a library result code, or the reason a callback ended an exchange, into a short lowercase
 * phrase; a nonzero system error refines connection failures, and a time-out is printed with %g,
 * so 60 gives "no answer within 60 s".
 */
#include "link/problems.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "text/ascii.h"

namespace tessaril::link {
namespace {

// Names the system's error when there is one; otherwise returns the fallback as given.
std::string lost(long osErrno, const char* otherwise) {
  if (osErrno != 0) {
    return "connection lost: " +
           text::lowerAscii(std::strerror(static_cast<int>(osErrno)));
  }
  return otherwise;
}

}  // namespace

std::string describe(CURLcode code, long osErrno, double timeout) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      // A refusal gets its own words; any other system error is appended as strerror's text,
      // lowered.
      if (osErrno == ECONNREFUSED) return "connection refused";
      if (osErrno != 0) {
        return "could not connect: " +
               text::lowerAscii(std::strerror(static_cast<int>(osErrno)));
      }
      return "could not connect";
    case CURLE_OPERATION_TIMEDOUT: {
      char text[64];
      // %g prints at most six significant digits, so the phrase fits in 64 bytes; 0.5 gives "no
      // answer within 0.5 s".
      std::snprintf(text, sizeof text, "no answer within %g s", timeout);
      return text;
    }
    case CURLE_GOT_NOTHING:
      return "the server closed the connection without answering";
    case CURLE_PARTIAL_FILE:
      return "the answer ended before its announced length";
    case CURLE_RECV_ERROR:
      return lost(osErrno, "connection lost while receiving");
    case CURLE_SEND_ERROR:
      return lost(osErrno, "connection lost while sending");
    case CURLE_WEIRD_SERVER_REPLY:
      return "the server's answer is not HTTP";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "could not resolve the host";
    case CURLE_OUT_OF_MEMORY:
      return "out of memory";
    default:
      // The library is built without its own messages.
      return "the HTTP client failed (code " + std::to_string(code) + ")";
  }
}

std::string tookTooLong(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "the exchange took longer than %g s",
                seconds);
  return text;
}

std::string whyEnded(Transfer::EndedBy endedBy, double timeout) {
  switch (endedBy) {
    case Transfer::EndedBy::repeat:
      // The client would have sent the request again on a fresh
      // connection: the server may have acted on it already.
      return "the server closed the connection without answering";
    case Transfer::EndedBy::oversized:
      // Shifting by 20 gives whole MiB: 256 << 20 reads as 256.
      return "the answer is larger than " +
             std::to_string(kMaxAnswerBytes >> 20) + " MiB";
    case Transfer::EndedBy::headers:
      return "the answer's header fields are larger than " +
             std::to_string(kMaxHeaderBytes >> 20) + " MiB";
    case Transfer::EndedBy::idle: {
      char text[64];
      std::snprintf(text, sizeof text, "no answer within %g s", timeout);
      return text;
    }
    case Transfer::EndedBy::asked:
      return "ended: nothing more was awaited";
    // These, and any value not listed, fall through to the out-of-memory phrase.
    case Transfer::EndedBy::memory:
    case Transfer::EndedBy::none:
      break;
  }
  return "out of memory";
}

}  // namespace tessaril::link
