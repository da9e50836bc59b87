// The process-level calls that differ between macOS and Linux, in one
// place: descriptors made close-on-exec without Linux's flags, the standard
// descriptors, the limit on open descriptors, and memory tuning. Each is a
// plain function; none keeps state.
#pragma once

#include <cstddef>

namespace tessaril::os {

// Makes sure descriptors 0, 1 and 2 are open, on /dev/null where they were
// closed, so that no descriptor the bridge opens later takes their place
// (and the answers meant for standard output go into a connection).
// Must run before anything else opens a descriptor.
void openStandardDescriptors();

// A pipe whose ends are closed on exec; both non-blocking when asked.
bool makePipe(int ends[2], bool nonBlocking);

// Marks `fd` close-on-exec; false when it is not a descriptor.
bool closeOnExec(int fd);

// A socket that is closed on exec; -1 as socket(2) gives it.
int openSocket(int family, int type, int protocol);

// Raises the soft limit on open descriptors as far as the system lets it
// (on macOS the hard limit may read as infinite while the kernel refuses
// more than its own maximum, so the limit steps down until one is taken),
// and gives the limit now in force.
std::size_t raiseDescriptorLimit();

// The limit on open descriptors now in force; a large number where there
// is none.
std::size_t descriptorLimit();

// The lowest descriptor number not in use: about how many the process
// holds, in one system call.
std::size_t lowestFreeDescriptor();

// Answers of several MB come one after another: where the allocator allows,
// keep their buffers for the next one instead of handing them back to the
// system and faulting fresh pages in each time.
void keepLargeBuffers();

}  // namespace tessaril::os
