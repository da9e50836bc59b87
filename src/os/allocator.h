// The allocator the release binaries bring in place of the C library's.
#pragma once

namespace tessaril::os {

// Sets what the build's own allocator leaves to the program, before the
// first message; a build with the C library's allocator has nothing to set.
void tuneAllocator();

}  // namespace tessaril::os
