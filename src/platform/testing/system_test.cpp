// The clock, sleep, waits and heap of the library's test variant: the platform's own, plus a
// virtual clock and heap failure injection that tests drive through testhooks.h. Written
// against the Win32 calls only, so the same hooks act on Linux (the stand-in) and on Windows.
//
// Virtual time: while it is on, tickCount reads the virtual clock, sleepFor(n) moves it on by
// n and returns, and a wait with a finite, non-zero limit ends when the clock reaches its
// deadline. Such a wait adds a wake-up event of its own to the handles it waits on and
// registers it; moving the clock signals every registered wake-up, and each waiter compares
// the clock with its deadline.
#include <atomic>
#include <cstdint>

#include "platform/system.h"
#include "platform/testhooks.h"

namespace {

constexpr unsigned MAX_TIMED_WAITERS = 256;

struct TestSystem {
    TestSystem() { InitializeCriticalSection(&lock); }
    // Never deleted: waits may still run while the process exits.

    CRITICAL_SECTION lock;  // guards everything below but the atomics
    std::atomic<bool> virtualTime{false};
    uint64_t virtualNow = 0;
    HANDLE wakeUps[MAX_TIMED_WAITERS] = {};  // of the threads in a virtual timed wait
    unsigned timedWaiters = 0;

    int failureSkip = 0;   // successful allocations still to go before failing
    int failureCount = 0;  // allocations to fail then; < 0 fails all
    long failuresInjected = 0;
    std::atomic<bool> failureArmed{false};  // lets ordinary allocations skip the lock
    std::atomic<long> liveBlocks{0};
};

TestSystem& testSystem() {
    static TestSystem* system = new TestSystem;
    return *system;
}

class Locked {
public:
    explicit Locked(TestSystem& system) : system_(system) { EnterCriticalSection(&system_.lock); }
    ~Locked() { LeaveCriticalSection(&system_.lock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    TestSystem& system_;
};

// Moves the virtual clock and wakes every timed waiter to look at it. Caller holds the lock.
void clockMovedLocked(TestSystem& system) {
    for (unsigned i = 0; i < system.timedWaiters; ++i) SetEvent(system.wakeUps[i]);
}

bool registerWaiterLocked(TestSystem& system, HANDLE wakeUp) {
    if (system.timedWaiters == MAX_TIMED_WAITERS) return false;
    system.wakeUps[system.timedWaiters++] = wakeUp;
    return true;
}

void unregisterWaiterLocked(TestSystem& system, HANDLE wakeUp) {
    for (unsigned i = 0; i < system.timedWaiters; ++i) {
        if (system.wakeUps[i] != wakeUp) continue;
        system.wakeUps[i] = system.wakeUps[--system.timedWaiters];
        return;
    }
}

// A wait whose limit runs on the virtual clock.
DWORD virtualWait(TestSystem& system, DWORD count, const HANDLE* handles, DWORD milliseconds) {
    HANDLE wakeUp = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (wakeUp == nullptr) return WaitForMultipleObjects(count, handles, FALSE, milliseconds);
    HANDLE all[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < count; ++i) all[i] = handles[i];
    all[count] = wakeUp;
    uint64_t deadline;
    {
        Locked locked(system);
        deadline = system.virtualNow + milliseconds;
        if (!registerWaiterLocked(system, wakeUp)) {
            CloseHandle(wakeUp);
            return WaitForMultipleObjects(count, handles, FALSE, milliseconds);
        }
    }
    DWORD result;
    for (;;) {
        // The handles come first: one that is signalled wins over the clock.
        result = WaitForMultipleObjects(count + 1, all, FALSE, INFINITE);
        if (result != WAIT_OBJECT_0 + count) break;
        Locked locked(system);
        if (!system.virtualTime) {
            // Real time again: what is left of the limit runs on the real clock.
            uint64_t left = deadline > system.virtualNow ? deadline - system.virtualNow : 0;
            result = WaitForMultipleObjects(count, handles, FALSE, DWORD(left));
            break;
        }
        if (system.virtualNow >= deadline) {
            result = WAIT_TIMEOUT;
            break;
        }
    }
    {
        Locked locked(system);
        unregisterWaiterLocked(system, wakeUp);
    }
    CloseHandle(wakeUp);
    return result;
}

bool injectFailure(TestSystem& system) {
    if (!system.failureArmed.load(std::memory_order_acquire)) return false;
    Locked locked(system);
    if (system.failureCount == 0) return false;
    if (system.failureSkip > 0) {
        --system.failureSkip;
        return false;
    }
    if (system.failureCount > 0) --system.failureCount;
    ++system.failuresInjected;
    return true;
}

}  // namespace

namespace zorvsys {

DWORD tickCount() {
    TestSystem& system = testSystem();
    if (system.virtualTime.load(std::memory_order_acquire)) {
        Locked locked(system);
        if (system.virtualTime) return static_cast<DWORD>(system.virtualNow);
    }
    return GetTickCount();
}

void sleepFor(DWORD milliseconds) {
    TestSystem& system = testSystem();
    if (system.virtualTime.load(std::memory_order_acquire)) {
        Locked locked(system);
        if (system.virtualTime) {
            system.virtualNow += milliseconds;
            clockMovedLocked(system);
            return;
        }
    }
    Sleep(milliseconds);
}

DWORD waitForAny(DWORD count, const HANDLE* handles, DWORD milliseconds) {
    TestSystem& system = testSystem();
    // A wait on the full MAXIMUM_WAIT_OBJECTS handles has no room for the wake-up event and
    // runs on the real clock; the library's waits name at most three.
    if (milliseconds == 0 || milliseconds == INFINITE || count == 0 || count >= MAXIMUM_WAIT_OBJECTS ||
        !system.virtualTime.load(std::memory_order_acquire))
        return WaitForMultipleObjects(count, handles, FALSE, milliseconds);
    return virtualWait(system, count, handles, milliseconds);
}

void* heapAllocate(size_t bytes, bool zeroed) {
    TestSystem& system = testSystem();
    if (injectFailure(system)) return nullptr;
    void* block = HeapAlloc(GetProcessHeap(), zeroed ? HEAP_ZERO_MEMORY : 0, bytes);
    if (block != nullptr) system.liveBlocks.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void heapRelease(void* block) {
    if (block == nullptr) return;
    testSystem().liveBlocks.fetch_sub(1, std::memory_order_relaxed);
    HeapFree(GetProcessHeap(), 0, block);
}

}  // namespace zorvsys

extern "C" {

bool zorvHostHooksAvailable() { return true; }

void zorvHostSetVirtualTime(bool on) {
    TestSystem& system = testSystem();
    Locked locked(system);
    system.virtualTime = on;
    clockMovedLocked(system);
}

void zorvHostSetTime(unsigned int ms) {
    TestSystem& system = testSystem();
    Locked locked(system);
    system.virtualNow = ms;
    clockMovedLocked(system);
}

void zorvHostAdvanceTime(unsigned int ms) {
    TestSystem& system = testSystem();
    Locked locked(system);
    system.virtualNow += ms;
    clockMovedLocked(system);
}

unsigned int zorvHostTimedWaiters() {
    TestSystem& system = testSystem();
    Locked locked(system);
    return system.timedWaiters;
}

bool zorvHostAwaitTimedWaiters(unsigned int count, unsigned int realLimitMs) {
    DWORD start = GetTickCount();
    for (;;) {
        if (zorvHostTimedWaiters() >= count) return true;
        if (DWORD(GetTickCount() - start) >= realLimitMs) return false;
        Sleep(1);
    }
}

void zorvHostSetHeapFailure(int skip, int count) {
    TestSystem& system = testSystem();
    Locked locked(system);
    system.failureSkip = skip < 0 ? 0 : skip;
    system.failureCount = count;
    system.failuresInjected = 0;
    system.failureArmed.store(count != 0, std::memory_order_release);
}

long zorvHostHeapLiveBlocks() { return testSystem().liveBlocks.load(std::memory_order_relaxed); }

long zorvHostHeapFailuresInjected() {
    TestSystem& system = testSystem();
    Locked locked(system);
    return system.failuresInjected;
}

}
