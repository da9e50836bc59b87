// The bridge's two output channels. writeLine puts one JSON-RPC message on
// standard output, log one diagnostic line on standard error. Lines go out
// whole and in the order their writers handed them over, so lines of
// concurrent relays never mix. No caller ever waits for the reader: what
// the descriptor takes at once is written by the caller, unbuffered; the
// rest waits in the channel's backlog for the channel's own writer thread,
// which waits for the reader as long as it takes. Answers are never
// dropped; diagnostics beyond a bound are, so that a standard error nobody
// reads never holds up answers. What a server sends as fast as it likes
// (event streams) is held back instead: the channel says when its backlog
// is too long, and when it has come down again. Callable from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessaril::output {

class Channel {
 public:
  // `bound` 0: the backlog keeps everything. Otherwise lines that would
  // take it past `bound` bytes are dropped, and `dropNote` is written once
  // the backlog has been written out. With `sameAs`, a channel on the same
  // pipe (2>&1), everything goes through that channel instead, so that the
  // pipe has one writer, which alone knows how much it takes.
  explicit Channel(int fd, std::size_t bound = 0, std::string dropNote = {},
                   Channel* sameAs = nullptr);
  // Leaves what is still in the backlog to the writer thread.
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // `first`, then `second`, as one piece of output. With `mayWait`, a
  // caller that finds the channel free writes all of it itself, waiting for
  // the reader if need be, which spares a copy of a large piece.
  void write(std::string_view first, std::string_view second = {},
             bool mayWait = false);

  // Waits until everything handed over has been written, or the reader has
  // gone away; at most `timeout` when one is given. True when it has.
  bool drain(std::optional<std::chrono::milliseconds> timeout = {});

  // Flow control, for those who feed the channel as fast as a server sends:
  // `full()` turns true once more than `bound` bytes wait for the reader
  // (in the backlog, being written, or announced with `expect`), and false
  // again once they are down to half of that, when `drained` runs. It runs
  // on the thread that wrote the backlog down, with the channel's lock
  // held: it must not write to the channel, and should only wake someone.
  // `bound` 0 (the default) ends flow control; no `drained` runs after
  // that call has returned.
  void holdAbove(std::size_t bound, std::function<void()> drained);
  const std::atomic<bool>& full() const;

  // Bytes on their way to this channel that are not handed over yet
  // (events waiting to be encoded) count as waiting from `expect` until
  // `arrived`.
  void expect(std::size_t bytes);
  void arrived(std::size_t bytes);

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the writer thread
  Channel* sameAs_;
};

// How much may wait for the agent on standard output before the event
// streams that feed it are held back: more than a large answer, so that
// one being written does not stop them, and little next to memory.
inline constexpr std::size_t kEventBacklog = std::size_t{8} << 20;

// The bridge's two channels. Standard error on the same pipe as standard
// output (2>&1) is written through the output channel.
struct Channels {
  explicit Channels(int outFd = 1, int errFd = 2);

  Channel out;  // answers: never dropped
  Channel err;  // diagnostics: dropped when nobody reads them
};

// Writes `line` and one line feed to standard output. A failed write (the
// reader went away) is not reported: the line is lost. `mayWait` as for
// Channel::write; never on the thread that reads standard input.
void writeLine(Channels& channels, std::string_view line, bool mayWait = false);

// Writes "tessaril-mcp: {message}" and one line feed to standard error,
// with the control characters in `message` written out (text::oneLine).
void log(Channels& channels, std::string_view message);

// Returns once the answers handed over have been written, and the
// diagnostics too, unless standard error is not being read. With
// `deadline`, returns by then whatever is left: for a process about to end
// whether or not the agent reads, which then loses the rest (and perhaps
// the end of a line).
void drain(Channels& channels,
           std::optional<std::chrono::steady_clock::time_point> deadline = {});

}  // namespace tessaril::output
