#include "os/allocator.h"

#if defined(TESSARIL_MIMALLOC)
#include <mimalloc.h>
#endif

namespace tessaril::os {

#if defined(TESSARIL_MIMALLOC)
// mimalloc hands freed pages back to the system after 25 ms, so that a run
// of large answers (screenshots, page texts, one every few tens of ms)
// faults in fresh pages for every one: a tenth of the time of relaying
// them. Kept a second, they serve the next answer; a bridge gone quiet
// still gives them back.
void tuneAllocator() { mi_option_set(mi_option_decommit_delay, 1000); }
#else
void tuneAllocator() {}
#endif

}  // namespace tessaril::os
