// Shared state of the stand-in's waitable objects and clock (sync.cpp, thread.cpp, time.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/linux/object.h"

namespace zorvhost {

// Guarded by WaitState::mutex.
class EventObject : public HostObject {
public:
    EventObject() : HostObject(Kind::Event) {}
    bool manualReset = false;
    bool signalled = false;
};

// Signalled (for good) once the thread's function has returned. Guarded by WaitState::mutex.
class ThreadObject : public HostObject {
public:
    ThreadObject() : HostObject(Kind::Thread) {}
    bool finished = false;
};

struct WaitState {
    std::mutex mutex;
    std::condition_variable changed;  // any event, thread or virtual-clock change
    // Written under `mutex`; atomic so that GetTickCount can see it off without the lock.
    std::atomic<bool> virtualTime{false};
    uint64_t virtualNow = 0;          // virtual milliseconds; GetTickCount is the low 32 bits
    unsigned timedWaiters = 0;        // threads in a finite, non-zero wait
};

WaitState& waitState();
void signalThreadFinished(ThreadObject& thread);

}  // namespace zorvhost
