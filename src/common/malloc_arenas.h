// The server's use of glibc's allocator.
#pragma once

#include <malloc.h>

namespace ambervane::common {

// An overview of a large fleet builds a few hundred MB of short-lived objects on whichever
// worker thread answers it. With glibc's default of up to eight arenas per core, each worker's
// arena grew to that size and handed the memory back after the request, so the next request
// faulted it all in again: at 1,000 hosts an overview took 0.8 s instead of 0.3 s, and the peak
// resident memory was 740 MB instead of 390–470 MB. Two arenas keep two cores' worth of
// threads from queueing on one allocator lock. Call before any thread starts.
inline void LimitMallocArenas() { mallopt(M_ARENA_MAX, 2); }

}  // namespace ambervane::common
