// Standard input, output and error as the bridge meets them: a pipe, a
// socket (what many agents' runtimes hand their children), a file or a
// terminal, shared with the parent and perhaps non-blocking already. The
// bridge never changes a flag of a descriptor it shares with its parent;
// these calls get their way per call instead. Thread-safe; no state.
#pragma once

#include <cstddef>
#include <string_view>

namespace tessaril::os {

enum class Stream {
  pipe,
  socket,
  file,   // a regular file: a write never waits for a reader
  other,  // a terminal or another device: nothing is known to be safe
};

Stream classify(int fd);

// What a pipe is known to take without waiting: a pipe that polls writable
// has room for PIPE_BUF bytes (512 on macOS, 4096 on Linux), and only its
// reader changes that, by making more. Writes within that room need no
// poll of their own. It holds only while this is the pipe's one writer.
struct PipeRoom {
  std::size_t bytes = 0;
};

// Writes as much of `first`, then `second`, as `fd` takes without waiting,
// and gives how much that was; never blocks. Where the reader has gone
// away, the rest counts as written (it is lost, as with a blocking write).
// A Stream::other takes nothing this way. `room` is needed for a pipe.
std::size_t writeNow(int fd, Stream kind, std::string_view first,
                     std::string_view second, PipeRoom* room);

// Whether `a` and `b` are one and the same pipe (2>&1, say).
bool samePipe(int a, int b);

// Writes all of `first`, then `second`, however long the reader takes, also
// when the descriptor is non-blocking; false once a write fails for another
// reason (the reader went away).
bool writeAll(int fd, std::string_view first, std::string_view second = {});

// A descriptor that Poller can watch for what `fd` delivers: `fd` itself
// for a pipe, a socket or a regular file; for anything else (a terminal,
// /dev/null: macOS's poll refuses devices) the read end of a pipe that a
// thread of its own fills from `fd`, closed at the end of `fd`'s input.
// -1 when that pipe or thread cannot be made.
int watchableInput(int fd);

}  // namespace tessaril::os
