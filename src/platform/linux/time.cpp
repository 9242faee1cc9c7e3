// GetTickCount and Sleep, with the virtual clock of the test hooks.
#include <ctime>
#include <thread>

#include "platform/linux/waits.h"
#include "platform/testhooks.h"

using namespace zorvhost;

DWORD GetTickCount() {
    WaitState& state = waitState();
    // Real time needs no lock: the reader reads the clock for every event, and the wait
    // state's mutex is the one every event and wait in the process shares.
    if (state.virtualTime.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.virtualTime) return static_cast<DWORD>(state.virtualNow);
    }
    // GetTickCount has the system timer's resolution (10 to 16 ms on Windows); the coarse
    // clock has the kernel tick's, and costs a fraction of the precise one on virtual machines.
    timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    uint64_t ms = uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u;
    return static_cast<DWORD>(ms);
}

void Sleep(DWORD milliseconds) {
    WaitState& state = waitState();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.virtualTime) {
            state.virtualNow += milliseconds;
            state.changed.notify_all();
            return;
        }
    }
    if (milliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

extern "C" {

bool zorvHostHooksAvailable() { return true; }

void zorvHostSetVirtualTime(bool on) {
    WaitState& state = waitState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.virtualTime = on;
    state.changed.notify_all();
}

void zorvHostSetTime(unsigned int ms) {
    WaitState& state = waitState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.virtualNow = ms;
    state.changed.notify_all();
}

void zorvHostAdvanceTime(unsigned int ms) {
    WaitState& state = waitState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.virtualNow += ms;
    state.changed.notify_all();
}

unsigned int zorvHostTimedWaiters() {
    WaitState& state = waitState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.timedWaiters;
}

bool zorvHostAwaitTimedWaiters(unsigned int count, unsigned int realLimitMs) {
    WaitState& state = waitState();
    std::unique_lock<std::mutex> lock(state.mutex);
    return state.changed.wait_for(lock, std::chrono::milliseconds(realLimitMs),
                                  [&] { return state.timedWaiters >= count; });
}

}
