// Shared state of the stand-in's waitable objects (sync.cpp, thread.cpp).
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
    std::condition_variable changed;  // any event or thread change
    // Counts the changes that can end a wait (an event set, a thread ended); written under
    // `mutex`, read without it by a wait that spins before sleeping.
    std::atomic<uint64_t> generation{0};
};

WaitState& waitState();
void signalThreadFinished(ThreadObject& thread);

}  // namespace zorvhost
