#include "relay/exchange.h"

#include <utility>

#include "json/answer.h"
#include "link/send.h"
#include "relay/reopen.h"
#include "relay/settle.h"

namespace tessaril::relay {
namespace {

constexpr std::size_t kSettleInPlace = 64 * 1024;

// After an exchange: settles it, or goes on as settle says.
void next(const Parts& parts, const Held& relay, link::Reply& reply,
          bool mayWait, json::Parser& parser, const Resume& resume,
          std::function<void()> finished) {
  Next step = settle(parts, *relay, reply, mayWait, parser);
  switch (step.step) {
    case Next::Step::done:
      finished();
      return;
    case Next::Step::resume:
      start(parts, relay, std::move(step.lastEventID), resume,
            std::move(finished));
      return;
    case Next::Step::reopen:
      reopen(parts, relay->endpoint, relay->sentWith, parser,
             [parts, relay, &resume,
              finished = std::move(finished)](bool opened) mutable {
               if (opened) {
                 start(parts, relay, std::nullopt, resume, std::move(finished));
                 return;
               }
               sessionLost(parts, *relay);
               finished();
             });
      return;
  }
}

// Writes the queued events in order, then runs what waited for them.
void drain(const Parts& parts, const Held& relay, json::Parser& parser) {
  auto& events = relay->events;
  for (;;) {
    std::vector<std::pair<json::Padded, link::Headers>> taken;
    std::unique_lock<std::mutex> hold(events.lock);
    if (events.queued.empty()) {
      events.draining = false;
      auto after = std::move(events.afterDraining);
      events.afterDraining = nullptr;
      hold.unlock();
      if (after) after(parser);
      return;
    }
    taken.swap(events.queued);
    hold.unlock();
    for (auto& [data, headers] : taken) {
      const std::size_t size = data.size();
      json::Answer answer = json::readAnswer(data, parser);
      data = json::Padded();
      if (answer.valid) deliver(parts, *relay, answer, headers, true);
      parts.channels.out.arrived(size);
    }
  }
}

}  // namespace

void start(const Parts& parts, Held relay,
           std::optional<std::string> lastEventID, const Resume& resume,
           std::function<void()> finished) {
  const bool resuming = lastEventID.has_value();
  // An "initialize" opens a session of its own: it never carries the
  // headers of one the server may have forgotten.
  auto mcp = relay->initialize ? std::make_shared<const link::McpState>()
                               : parts.mcp.current();
  if (!resuming) relay->sentWith = mcp;
  const link::Addressee to{relay->endpoint.url, relay->endpoint.token,
                           std::move(mcp), std::move(lastEventID)};
  // Each event goes out as soon as it is complete, so that progress reaches
  // the agent during a call: a small one on the thread that carries the
  // stream, a large one (and every one after it) on the work queue, like a
  // large answer.
  link::EventHandler onEvent =
      [parts, relay, &resume](json::Padded data, const link::Headers& headers,
                              json::Parser& parser) {
        auto& events = relay->events;
        {
          std::lock_guard<std::mutex> hold(events.lock);
          if (events.draining || data.size() >= kSettleInPlace) {
            // Waiting here, it waits for the agent as much as what is in
            // the channel: the stream is held back for it too.
            const std::size_t size = data.size();
            events.queued.emplace_back(std::move(data), headers);
            parts.channels.out.expect(size);
            if (!events.draining) {
              events.draining = true;
              resume([parts, relay](json::Parser& parser) {
                drain(parts, relay, parser);
              });
            }
            return;
          }
        }
        json::Answer answer = json::readAnswer(data, parser);
        if (answer.valid) deliver(parts, *relay, answer, headers, false);
      };
  auto done = [parts, relay, &resume, finished = std::move(finished)](
                  link::Reply&& reply, json::Parser& parser) mutable {
    {
      // The end waits for the events before it.
      std::lock_guard<std::mutex> hold(relay->events.lock);
      if (relay->events.draining) {
        relay->events.afterDraining = [parts, relay, &resume,
                                       finished = std::move(finished),
                                       reply = std::move(reply)](
                                          json::Parser& parser) mutable {
          next(parts, relay, reply, true, parser, resume, std::move(finished));
        };
        return;
      }
    }
    // A small answer costs less to settle here than to hand over; a large
    // one would hold up every other exchange while it is encoded.
    if (reply.body.size() < kSettleInPlace) {
      next(parts, relay, reply, false, parser, resume, std::move(finished));
      return;
    }
    resume([parts, relay, &resume, finished = std::move(finished),
            reply = std::move(reply)](json::Parser& parser) mutable {
      next(parts, relay, reply, true, parser, resume, std::move(finished));
    });
  };
  link::sendAsync(
      parts.http, resuming ? "GET" : "POST",
      resuming ? nullptr : relay->message, to, parts.timeout, std::move(done),
      // The flags live as long as the relay, which the handlers hold.
      link::Hooks{
          std::move(onEvent),
          std::shared_ptr<const std::atomic<bool>>(relay, &relay->stop),
          std::shared_ptr<const std::atomic<bool>>(relay, &relay->endStream)});
}

}  // namespace tessaril::relay
