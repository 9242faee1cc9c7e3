// The platform's own clock, sleep, waits and heap: what the shipped library uses.
#include "platform/system.h"

namespace zorvsys {

DWORD tickCount() { return GetTickCount(); }

void sleepFor(DWORD milliseconds) { Sleep(milliseconds); }

DWORD waitForAny(DWORD count, const HANDLE* handles, DWORD milliseconds) {
    return WaitForMultipleObjects(count, handles, FALSE, milliseconds);
}

void* heapAllocate(size_t bytes, bool zeroed) {
    return HeapAlloc(GetProcessHeap(), zeroed ? HEAP_ZERO_MEMORY : 0, bytes);
}

void heapRelease(void* block) {
    if (block != nullptr) HeapFree(GetProcessHeap(), 0, block);
}

}  // namespace zorvsys
