/*
 * Returns the allocator's free heap memory to the system through glibc's malloc_trim.
 */
#include "runtime/spike_trim.hpp"

#include <malloc.h>

namespace kestrova_srv::runtime {

// A pad of zero keeps no spare memory at the heap's top; whether anything was released is ignored.
void give_back_free_memory() { (void)::malloc_trim(0); }

}  // namespace kestrova_srv::runtime
