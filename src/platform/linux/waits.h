// Shared state of the stand-in's waitable objects (sync.cpp, thread.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <pthread.h>

#include "platform/linux/object.h"

namespace zorvhost {

// Guarded by WaitState::mutex.
class EventObject : public HostObject {
public:
    EventObject() : HostObject(Kind::Event) {}
    bool manualReset = false;
    bool signalled = false;
};

// Signalled (for good) once the thread has ended: its function has returned and the thread is
// gone. The first wait that finds it returned joins it, so a waiter goes on only when nothing
// of the thread runs any more, not even the code around its function. Guarded by
// WaitState::mutex.
class ThreadObject : public HostObject {
public:
    ThreadObject() : HostObject(Kind::Thread) {}
    // CloseHandle: a thread that nobody joined is detached.
    void close() override;

    pthread_t thread{};
    bool started = false;   // `thread` is set
    bool returned = false;  // its function returned: it is on its way out
    bool joining = false;   // a waiter joins it right now
    bool detached = false;
    bool finished = false;  // joined, or returned and detached
};

struct WaitState {
    std::mutex mutex;
    std::condition_variable changed;  // any event or thread change
    // Counts the changes that can end a wait (an event set, a thread ended); written under
    // `mutex`, read without it by a wait that spins before sleeping.
    std::atomic<uint64_t> generation{0};
};

WaitState& waitState();
// The thread's function has returned; called by the thread itself, as the last thing it does.
void signalThreadReturned(ThreadObject& thread);
// The thread's id is known (started); called by its creator.
void signalThreadStarted(ThreadObject& thread, pthread_t id);

}  // namespace zorvhost
