// The process heap of the Linux stand-in, with failure injection for tests.
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/linux/win32.h"
#include "platform/testhooks.h"

namespace {

std::mutex failureMutex;  // constexpr-constructed
int failureSkip = 0;      // successful allocations still to go before failing
int failureCount = 0;     // allocations to fail then; < 0 fails all
std::atomic<long> liveBlocks{0};
long failuresInjected = 0;  // since the last zorvHostSetHeapFailure; under failureMutex
// Set while failures are asked for, so that ordinary allocations skip failureMutex.
std::atomic<bool> failureArmed{false};

int processHeapTag;  // its address is the heap's handle

bool injectFailure() {
    if (!failureArmed.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> lock(failureMutex);
    if (failureCount == 0) return false;
    if (failureSkip > 0) {
        --failureSkip;
        return false;
    }
    if (failureCount > 0) --failureCount;
    ++failuresInjected;
    return true;
}

}  // namespace

HANDLE GetProcessHeap() { return &processHeapTag; }

LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
    if (heap != &processHeapTag || injectFailure()) return nullptr;
    if (bytes == 0) bytes = 1;
    void* memory = (flags & HEAP_ZERO_MEMORY) ? calloc(1, bytes) : malloc(bytes);
    if (memory != nullptr) liveBlocks.fetch_add(1, std::memory_order_relaxed);
    return memory;
}

BOOL HeapFree(HANDLE heap, DWORD, LPVOID memory) {
    if (heap != &processHeapTag) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (memory == nullptr) return TRUE;
    liveBlocks.fetch_sub(1, std::memory_order_relaxed);
    free(memory);
    return TRUE;
}

extern "C" {

void zorvHostSetHeapFailure(int skip, int count) {
    std::lock_guard<std::mutex> lock(failureMutex);
    failureSkip = skip < 0 ? 0 : skip;
    failureCount = count;
    failuresInjected = 0;
    failureArmed.store(count != 0, std::memory_order_release);
}

long zorvHostHeapLiveBlocks() { return liveBlocks.load(std::memory_order_relaxed); }

long zorvHostHeapFailuresInjected() {
    std::lock_guard<std::mutex> lock(failureMutex);
    return failuresInjected;
}

}
