// The operating-system services whose behaviour tests replace: the tick clock, sleeping,
// waiting on objects with a time limit, and the process heap. Library code reaches them only
// through these functions, never through GetTickCount, Sleep, WaitFor... or HeapAlloc directly.
//
// Two implementations exist, each for both platforms: system_real.cpp binds them straight to
// the platform's calls and goes into the shipped library; testing/system_test.cpp adds a
// virtual clock and heap failure injection (testhooks.h) and goes only into the test variant
// that the suite links.
#pragma once

#include <cstddef>

#include "platform/platform.h"

namespace zorvsys {

// GetTickCount: milliseconds, wrapping at 2^32.
DWORD tickCount();
// Sleep.
void sleepFor(DWORD milliseconds);
// WaitForMultipleObjects for any one of `count` handles (at most MAXIMUM_WAIT_OBJECTS);
// WAIT_OBJECT_0 + i for the lowest signalled index, WAIT_TIMEOUT, or WAIT_FAILED.
DWORD waitForAny(DWORD count, const HANDLE* handles, DWORD milliseconds);
inline DWORD waitFor(HANDLE handle, DWORD milliseconds) { return waitForAny(1, &handle, milliseconds); }
// The process heap: a block of `bytes` (zero-filled when `zeroed`), or null.
void* heapAllocate(size_t bytes, bool zeroed = false);
void heapRelease(void* block);

}  // namespace zorvsys
