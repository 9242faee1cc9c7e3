// Handle table, critical sections, events and waits of the Linux stand-in.
//
// Every event and thread state lives under one process-wide wait lock with one condition
// variable: a state change wakes every waiter, and each waiter re-checks its own handles.
// That keeps wait-any exact (the lowest signalled index wins and only that auto-reset event
// is consumed) at the price of spurious wake-ups, which are cheap for the handful of threads
// the library runs. A wait that names an event with a server (waits.h: a device whose pending
// request sets it) lets the server serve it instead of sleeping on the condition variable; it
// sleeps in poll then, and a change of one of its objects writes its eventfd.
#include <algorithm>
#include <cerrno>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <unordered_map>

#include "platform/linux/nothrow.h"
#include "platform/linux/object.h"
#include "platform/linux/spin.h"
#include "platform/linux/waits.h"

namespace zorvhost {

namespace {

struct HandleTable {
    std::mutex mutex;
    std::unordered_map<HANDLE, std::shared_ptr<HostObject>> objects;
};

HandleTable& handleTable() {
    // Never destroyed (handles may outlive exit), and in static storage rather than on the
    // heap, so that no call fails for want of it.
    alignas(HandleTable) static unsigned char storage[sizeof(HandleTable)];
    static HandleTable* table = new (storage) HandleTable;
    return *table;
}

bool waitable(const HostObject& object) {
    return object.kind() == HostObject::Kind::Event || object.kind() == HostObject::Kind::Thread;
}

// Under the wait lock: is `object` signalled? Consumes an auto-reset event's signal when
// `consume` is set.
bool testSignalled(HostObject& object, bool consume) {
    if (object.kind() == HostObject::Kind::Event) {
        auto& event = static_cast<EventObject&>(object);
        if (!event.signalled) return false;
        if (consume && !event.manualReset) event.signalled = false;
        return true;
    }
    return static_cast<ThreadObject&>(object).finished;
}

}  // namespace

WaitState& waitState() {
    alignas(WaitState) static unsigned char storage[sizeof(WaitState)];  // as the handle table
    static WaitState* state = new (storage) WaitState;
    return *state;
}

namespace {

// fork: the handle table and the wait state reach the child whole, since no thread of the
// parent is inside either at the fork, and the child's condition variable starts afresh: the
// parent's waiters, threads the child does not have, would otherwise stay on it, and a wake-up
// in the child could wait for them.
void beforeFork() {
    waitState().mutex.lock();
    handleTable().mutex.lock();
}
void afterForkInParent() {
    handleTable().mutex.unlock();
    waitState().mutex.unlock();
}
void afterForkInChild() {
    new (&waitState().changed) std::condition_variable;
    waitState().pollSleepers.clear();  // the parent's threads
    handleTable().mutex.unlock();
    waitState().mutex.unlock();
}
__attribute__((constructor)) void registerForkHandlers() {
    pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);
}

}  // namespace

HANDLE registerObject(std::shared_ptr<HostObject> object) {
    HandleTable& table = handleTable();
    HANDLE handle = object.get();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.objects.emplace(handle, std::move(object));
    return handle;
}

std::shared_ptr<HostObject> lookupObject(HANDLE handle) {
    HandleTable& table = handleTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto found = table.objects.find(handle);
    return found == table.objects.end() ? nullptr : found->second;
}

std::shared_ptr<HostObject> unregisterObject(HANDLE handle) {
    HandleTable& table = handleTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto found = table.objects.find(handle);
    if (found == table.objects.end()) return nullptr;
    std::shared_ptr<HostObject> object = std::move(found->second);
    table.objects.erase(found);
    return object;
}

namespace {

void wake(const PollSleeper& sleeper) {
    const uint64_t one = 1;
    ssize_t written = write(sleeper.fd, &one, sizeof one);
    (void)written;
}

void threadChangedLocked(WaitState& state) {
    state.generation.fetch_add(1, std::memory_order_release);
    state.changed.notify_all();
    for (PollSleeper* sleeper : state.pollSleepers) wake(*sleeper);
}

// An event was set: the sleepers in poll that wait on it are woken, unless it is their own
// thread that set it (it looks at its wait itself next).
void eventSetLocked(WaitState& state, const HostObject* event) {
    state.generation.fetch_add(1, std::memory_order_release);
    state.changed.notify_all();
    if (state.pollSleepers.empty()) return;
    const pthread_t self = pthread_self();
    for (PollSleeper* sleeper : state.pollSleepers) {
        if (pthread_equal(sleeper->thread, self)) continue;
        for (DWORD i = 0; i < sleeper->count; ++i)
            if (sleeper->objects[i].get() == event) {
                wake(*sleeper);
                break;
            }
    }
}

// Joins every thread among `objects` that has returned and that no other waiter joins. The
// wait lock, held in `lock`, is let go during each join: the thread may still need it on its
// way out.
void joinReturnedThreads(std::unique_lock<std::mutex>& lock, std::shared_ptr<HostObject>* objects, DWORD count) {
    WaitState& state = waitState();
    for (DWORD i = 0; i < count; ++i) {
        if (objects[i]->kind() != HostObject::Kind::Thread) continue;
        auto& thread = static_cast<ThreadObject&>(*objects[i]);
        if (thread.finished || thread.joining || !thread.returned || !thread.started) continue;
        if (thread.detached) {
            thread.finished = true;  // nobody can know its end any better
            threadChangedLocked(state);
            continue;
        }
        thread.joining = true;
        lock.unlock();
        pthread_join(thread.thread, nullptr);
        lock.lock();
        thread.joining = false;
        thread.finished = true;
        threadChangedLocked(state);
    }
}

}  // namespace

void signalThreadReturned(ThreadObject& thread) {
    WaitState& state = waitState();
    std::lock_guard<std::mutex> lock(state.mutex);
    thread.returned = true;
    threadChangedLocked(state);
}

void signalThreadStarted(ThreadObject& thread, pthread_t id) {
    WaitState& state = waitState();
    std::lock_guard<std::mutex> lock(state.mutex);
    thread.thread = id;
    thread.started = true;
    threadChangedLocked(state);
}

void ThreadObject::close() {
    WaitState& state = waitState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!started || joining || finished || detached) return;
    pthread_detach(thread);
    detached = true;
}

}  // namespace zorvhost

using namespace zorvhost;

// ---------------------------------------------------------------- critical sections

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&cs->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_lock(&cs->mutex); }

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) { return pthread_mutex_trylock(&cs->mutex) == 0; }

void LeaveCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_unlock(&cs->mutex); }

void DeleteCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_destroy(&cs->mutex); }

// ---------------------------------------------------------------- events

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
    return failOnThrow<HANDLE>(nullptr, [&]() -> HANDLE {
        if (name != nullptr) {  // named events are not part of the subset
            SetLastError(ERROR_NOT_SUPPORTED);
            return nullptr;
        }
        auto event = std::make_shared<EventObject>();
        event->manualReset = manualReset != FALSE;
        event->signalled = initialState != FALSE;
        SetLastError(ERROR_SUCCESS);
        return registerObject(std::move(event));
    });
}

static BOOL setEventState(HANDLE handle, bool signalled) {
    auto event = lookupObjectAs<EventObject>(handle, HostObject::Kind::Event);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    WaitState& state = waitState();
    std::lock_guard<std::mutex> lock(state.mutex);
    event->signalled = signalled;
    if (signalled) eventSetLocked(state, event.get());
    return TRUE;
}

BOOL SetEvent(HANDLE event) { return setEventState(event, true); }

BOOL ResetEvent(HANDLE event) { return setEventState(event, false); }

// ---------------------------------------------------------------- waits

namespace {

using WaitClock = std::chrono::steady_clock;

// The thread's own wake-up for waits it sleeps in poll; closed when the thread ends.
class ThreadWake {
public:
    ~ThreadWake() {
        if (fd_ >= 0) close(fd_);
    }
    int fd() {
        if (fd_ < 0) fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        return fd_;
    }
    void drain() {
        uint64_t count;
        ssize_t drained = read(fd_, &count, sizeof count);
        (void)drained;
    }

private:
    int fd_ = -1;
};
thread_local ThreadWake threadWake;

template <class Ready>
class ServedObjects final : public ServedWait {
public:
    ServedObjects(std::unique_lock<std::mutex>& lock, Ready& ready, DWORD milliseconds, WaitClock::time_point deadline)
        : lock_(lock), ready_(ready), forever_(milliseconds == INFINITE), deadline_(deadline) {}
    int wakeFd() const override { return threadWake.fd(); }
    bool over() override {
        // Drained before the look: a SetEvent after it is either seen by the look or leaves the
        // descriptor readable for the poll that follows.
        threadWake.drain();
        lock_.lock();
        result_ = ready_();
        lock_.unlock();
        return result_ != WAIT_TIMEOUT;
    }
    int millisLeft() const override {
        if (forever_) return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - WaitClock::now()).count();
        return left > 0 ? int(left) : 0;
    }
    DWORD result() const { return result_; }

private:
    std::unique_lock<std::mutex>& lock_;
    Ready& ready_;
    const bool forever_;
    const WaitClock::time_point deadline_;
    DWORD result_ = WAIT_TIMEOUT;
};

// When one of the events waited on has a server, lets it serve the wait (the wait lock, held
// in `lock`, is let go meanwhile). True when the wait ended there, with its result in *result;
// false when nobody served it, or it came back with time left and nothing signalled.
template <class Ready>
bool serveWhileWaiting(std::unique_lock<std::mutex>& lock, std::shared_ptr<HostObject>* objects, DWORD count,
                       const HANDLE* handles, DWORD milliseconds, WaitClock::time_point deadline, Ready& ready,
                       DWORD* result) {
    std::shared_ptr<WaitServer> server;
    HANDLE event = nullptr;
    for (DWORD i = 0; i < count && !server; ++i) {
        if (objects[i]->kind() != HostObject::Kind::Event) continue;
        server = static_cast<EventObject&>(*objects[i]).server.lock();
        event = handles[i];
    }
    if (!server || threadWake.fd() < 0) return false;
    WaitState& state = waitState();
    PollSleeper sleeper{threadWake.fd(), pthread_self(), objects, count};
    // Registered before the wait is looked at again, so no SetEvent after that look is missed.
    state.pollSleepers.push_back(&sleeper);
    ServedObjects<Ready> wait(lock, ready, milliseconds, deadline);
    lock.unlock();
    const bool served = !wait.over() && server->serveWait(event, wait);
    server.reset();
    lock.lock();
    state.pollSleepers.erase(std::find(state.pollSleepers.begin(), state.pollSleepers.end(), &sleeper));
    if (wait.result() != WAIT_TIMEOUT) {
        *result = wait.result();
        return true;
    }
    if (!served) return false;
    *result = ready();
    return *result != WAIT_TIMEOUT || wait.millisLeft() == 0;
}

}  // namespace

void zorvhost::setEventServer(HANDLE handle, const std::weak_ptr<WaitServer>& server) {
    auto event = lookupObjectAs<EventObject>(handle, HostObject::Kind::Event);
    if (!event) return;
    std::lock_guard<std::mutex> lock(waitState().mutex);
    event->server = server;
}

// The wait itself; `objects` has room for `count` references that keep the objects alive.
static DWORD waitForObjects(std::shared_ptr<HostObject>* objects, DWORD count, const HANDLE* handles,
                            BOOL waitAll, DWORD milliseconds) {
    for (DWORD i = 0; i < count; ++i) {
        objects[i] = lookupObject(handles[i]);
        if (!objects[i] || !waitable(*objects[i])) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }

    WaitState& state = waitState();
    std::unique_lock<std::mutex> lock(state.mutex);
    auto ready = [&]() -> DWORD {
        joinReturnedThreads(lock, objects, count);
        if (waitAll) {
            for (DWORD i = 0; i < count; ++i)
                if (!testSignalled(*objects[i], false)) return WAIT_TIMEOUT;
            for (DWORD i = 0; i < count; ++i) testSignalled(*objects[i], true);
            return WAIT_OBJECT_0;
        }
        for (DWORD i = 0; i < count; ++i)
            if (testSignalled(*objects[i], true)) return WAIT_OBJECT_0 + i;
        return WAIT_TIMEOUT;
    };

    DWORD result = ready();
    if (result != WAIT_TIMEOUT || milliseconds == 0) return result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    if (serveWhileWaiting(lock, objects, count, handles, milliseconds, deadline, ready, &result)) return result;
    // While the device link is busy, a change that comes within the spin bound is taken
    // without sleeping on the condition variable.
    const uint64_t seen = state.generation.load(std::memory_order_acquire);
    lock.unlock();
    static thread_local SpinGate eventGate;
    bool changed = eventGate.spin([&] { return state.generation.load(std::memory_order_acquire) != seen; });
    lock.lock();
    if (changed && (result = ready()) != WAIT_TIMEOUT) return result;
    if (milliseconds == INFINITE) {
        while ((result = ready()) == WAIT_TIMEOUT) state.changed.wait(lock);
        return result;
    }

    while ((result = ready()) == WAIT_TIMEOUT &&
           state.changed.wait_until(lock, deadline) != std::cv_status::timeout) {
    }
    if (result == WAIT_TIMEOUT) result = ready();
    return result;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // Most waits name one or two handles: they do not pay for a full table of references.
    constexpr DWORD FEW = 4;
    if (count <= FEW) {
        std::shared_ptr<HostObject> objects[FEW];
        return waitForObjects(objects, count, handles, waitAll, milliseconds);
    }
    std::shared_ptr<HostObject> objects[MAXIMUM_WAIT_OBJECTS];
    return waitForObjects(objects, count, handles, waitAll, milliseconds);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

// ---------------------------------------------------------------- handles and errors

BOOL CloseHandle(HANDLE handle) {
    return failOnThrow<BOOL>(FALSE, [&]() -> BOOL {
        std::shared_ptr<HostObject> object = unregisterObject(handle);
        if (!object) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        object->close();
        return TRUE;
    });
}

namespace {
thread_local DWORD lastError = 0;
}

DWORD GetLastError() { return lastError; }

void SetLastError(DWORD error) { lastError = error; }

BOOL DisableThreadLibraryCalls(HMODULE) { return TRUE; }
