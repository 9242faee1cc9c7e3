// The process heap of the Linux stand-in.
#include <cstdlib>

#include "platform/linux/win32.h"

namespace {

int processHeapTag;  // its address is the heap's handle

}  // namespace

HANDLE GetProcessHeap() { return &processHeapTag; }

LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
    if (heap != &processHeapTag) return nullptr;
    if (bytes == 0) bytes = 1;
    return (flags & HEAP_ZERO_MEMORY) ? calloc(1, bytes) : malloc(bytes);
}

BOOL HeapFree(HANDLE heap, DWORD, LPVOID memory) {
    if (heap != &processHeapTag) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    free(memory);
    return TRUE;
}
