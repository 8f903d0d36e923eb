#include "server/malloc_tuning.h"

#include <malloc.h>

namespace fernwick {
namespace {
constexpr int kMallocArenas = 4;
constexpr int kMmapThreshold = 4 << 20;   // blocks above this are mapped on their own
constexpr int kTrimThreshold = 64 << 20;  // free memory kept at the top of a heap
}  // namespace

void tuneMalloc() {
  mallopt(M_ARENA_MAX, kMallocArenas);
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

}  // namespace fernwick
