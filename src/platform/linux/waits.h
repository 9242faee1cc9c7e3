// Shared state of the stand-in's waitable objects (sync.cpp, thread.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <memory>
#include <pthread.h>
#include <vector>

#include "platform/linux/object.h"

namespace zorvhost {

// A wait that is being served (WaitServer) while it sleeps.
class ServedWait {
public:
    // Written when one of the wait's objects is signalled by another thread: a poll on it
    // ends when the wait may be over.
    virtual int wakeFd() const = 0;
    // Whether the wait is over; if so, the signal that ends it has been taken as its result.
    virtual bool over() = 0;
    // Milliseconds until the wait times out: -1 for never, 0 when the time is up.
    virtual int millisLeft() const = 0;

protected:
    ~ServedWait() = default;
};

// What a thread that waits on an event may do instead of sleeping: take the work whose end sets
// the event itself (a device reads its link), so that it is woken by that work directly rather
// than by another thread's SetEvent.
class WaitServer {
public:
    virtual ~WaitServer() = default;
    // Called without the wait lock by a thread whose wait names `event`. False at once when it
    // cannot serve (the wait then sleeps as any other); otherwise it returns once the wait is
    // over, its time is up, or there is nothing more to serve it with.
    virtual bool serveWait(HANDLE event, ServedWait& wait) = 0;
};

// Guarded by WaitState::mutex.
class EventObject : public HostObject {
public:
    EventObject() : HostObject(Kind::Event) {}
    bool manualReset = false;
    bool signalled = false;
    std::weak_ptr<WaitServer> server;  // whoever last said it sets this event
};

// A thread that sleeps in poll instead of on WaitState::changed, and the objects it waits on.
struct PollSleeper {
    int fd;
    pthread_t thread;
    const std::shared_ptr<HostObject>* objects;
    DWORD count;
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
    std::vector<PollSleeper*> pollSleepers;
};

WaitState& waitState();
// `server` sets `event` when work of its completes: a wait on the event may be served by it.
void setEventServer(HANDLE event, const std::weak_ptr<WaitServer>& server);
// The thread's function has returned; called by the thread itself, as the last thing it does.
void signalThreadReturned(ThreadObject& thread);
// The thread's id is known (started); called by its creator.
void signalThreadStarted(ThreadObject& thread, pthread_t id);

}  // namespace zorvhost
