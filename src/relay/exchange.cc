#include "relay/exchange.h"

#include <utility>

#include "json/answer.h"
#include "link/send.h"
#include "relay/settle.h"

namespace tessaril::relay {
namespace {

constexpr std::size_t kSettleInPlace = 64 * 1024;

}  // namespace

void start(const Parts& parts, Held relay, std::string method,
           std::optional<std::string> body,
           std::optional<std::string> lastEventID, const Resume& resume,
           std::function<void()> finished) {
  const link::Addressee to{relay->endpoint.url, relay->endpoint.token,
                           parts.mcp.current(), std::move(lastEventID)};
  // Each event goes out as soon as it is complete, on the thread that
  // carries the stream, so that progress reaches the agent during a call.
  link::EventHandler onEvent = [parts, relay](json::Padded data,
                                              const link::Headers& headers) {
    json::Answer answer = json::readAnswer(data);
    if (answer.valid) deliver(parts, *relay, answer, headers, false);
  };
  auto done = [parts, relay, &resume,
               finished = std::move(finished)](link::Reply&& reply) mutable {
    auto end = [parts, relay, &resume, finished = std::move(finished)](
                   link::Reply& reply, bool mayWait) mutable {
      if (auto from = settle(parts, *relay, reply, mayWait)) {
        start(parts, relay, "GET", std::nullopt, std::move(from), resume,
              std::move(finished));
        return;
      }
      finished();
    };
    // A small answer costs less to settle here than to hand over; a large
    // one would hold up every other exchange while it is encoded.
    if (reply.body.size() < kSettleInPlace) {
      end(reply, false);
      return;
    }
    resume([end = std::move(end), reply = std::move(reply)]() mutable {
      end(reply, true);
    });
  };
  link::sendAsync(parts.http, method, std::move(body), to, parts.timeout,
                  std::move(done),
                  link::Hooks{std::move(onEvent), relay->stop});
}

}  // namespace tessaril::relay
