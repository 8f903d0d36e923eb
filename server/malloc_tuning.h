// How the process's allocator is set up; called once at the start of main,
// before any thread starts.
#pragma once

namespace fernwick {

// Four malloc arenas, not one per thread: thousands of session threads would
// otherwise spread their few small allocations over up to 8 arenas per core,
// each holding its own free memory (~12 KB per client more at 5,000).
// Snapshot frames (~120 KB each at 5,000 players, about a hundred distinct
// ones a tick) come from the heap and stay there between ticks, instead of
// being mapped, faulted in, zeroed and unmapped again every 600 ms.
void tuneMalloc();

}  // namespace fernwick
