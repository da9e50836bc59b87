// What the HTTP client library calls while it carries an exchange: the
// answer's body and header fields as they come, the moment the request is
// about to go out, and its progress at least once a second. Each takes the
// exchange's Transfer as `user`, runs on the thread of the loop that
// carries it, and never throws: a failure there (an answer too large,
// memory exhausted) ends the exchange with the reason in `endedBy`.
#pragma once

#include "link/transfer.h"

namespace tessaril::link {

// CURLOPT_WRITEFUNCTION: the body, or an event stream's events, which it
// pauses while the transfer's `pauseStreams` says so.
size_t onBody(char* data, size_t size, size_t count, void* user) noexcept;
// CURLOPT_HEADERFUNCTION: the header fields, into the reply.
size_t onHeader(char* data, size_t size, size_t count, void* user) noexcept;
// CURLOPT_PREREQFUNCTION: refuses to send a request a second time.
int onPrerequest(void* user, char*, char*, int, int) noexcept;
// CURLOPT_XFERINFOFUNCTION: time-outs, and the exchange's stop flags.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t,
               curl_off_t) noexcept;

// The answer's Content-Type is text/event-stream, parameters aside.
bool isEventStream(CURL* easy);

}  // namespace tessaril::link
