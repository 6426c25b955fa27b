// glibc's heap tuning for the served side. glibc sets its heap up on first use, and that set-up is
// not safe from two threads at once: under an allocator that replaces malloc (the sanitizers'),
// these calls may be the heap's first use, so they go one at a time.
#pragma once

#include <cstddef>

namespace heap {

// Blocks of at least `bytes` get mappings of their own, returned to the system when freed; a
// heap gives free memory at its top back only beyond twice that.
void SetOwnMappingThreshold(std::size_t bytes);
// What the threads' heaps hold free goes back to the system.
void GiveFreeMemoryBack();

}  // namespace heap
