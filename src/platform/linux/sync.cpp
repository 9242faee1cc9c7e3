// Handle table, critical sections, events and waits of the Linux stand-in.
//
// Every event and thread state lives under one process-wide wait lock with one condition
// variable: a state change wakes every waiter, and each waiter re-checks its own handles.
// That keeps wait-any exact (the lowest signalled index wins and only that auto-reset event
// is consumed) at the price of spurious wake-ups, which are cheap for the handful of threads
// the library runs.
#include <cerrno>
#include <new>
#include <pthread.h>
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

void threadChangedLocked(WaitState& state) {
    state.generation.fetch_add(1, std::memory_order_release);
    state.changed.notify_all();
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
    if (signalled) state.generation.fetch_add(1, std::memory_order_release);
    if (signalled) state.changed.notify_all();
    return TRUE;
}

BOOL SetEvent(HANDLE event) { return setEventState(event, true); }

BOOL ResetEvent(HANDLE event) { return setEventState(event, false); }

// ---------------------------------------------------------------- waits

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

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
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
