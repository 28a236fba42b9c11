// The one process-wide slot of the run-time loaded D3XX driver library. It lives
// in the shared core library so that both Python modules see the same slot.
// Kept free of other headers: it is compiled into that library.
#pragma once

namespace kestrova_srv::connection::d3xx_slot {

// Loads the library by file name or path into the empty slot. A library
// already in the slot counts as loaded; a failed load leaves the slot empty.
bool load(const char* file);

bool loaded();

// The entry point of that name, looked up once and remembered; null when the
// slot is empty or the library lacks it.
void* entry_point(const char* name);

// Empties the slot; for tests that need both states in one process.
void unload();

}  // namespace kestrova_srv::connection::d3xx_slot
