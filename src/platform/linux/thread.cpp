// Threads of the C runtime (_beginthreadex) on the Linux stand-in. A thread handle is
// waitable and signalled once the thread has ended (waits.h: the first waiter joins it), so
// that a program may unload the library as soon as its wait returns; closing the handle does
// not affect the thread.
#include <atomic>
#include <memory>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/linux/nothrow.h"
#include "platform/linux/waits.h"

using namespace zorvhost;

namespace {

struct ThreadStart {
    std::shared_ptr<ThreadObject> thread;  // keeps the object alive until the thread ends
    _beginthreadex_proc_type start;
    void* argument;
};

void* threadMain(void* raw) {
    ThreadStart* start = static_cast<ThreadStart*>(raw);
    start->start(start->argument);
    std::shared_ptr<ThreadObject> thread = std::move(start->thread);
    delete start;
    signalThreadReturned(*thread);
    return nullptr;
}

}  // namespace

uintptr_t _beginthreadex(void*, unsigned stackSize, _beginthreadex_proc_type start, void* argument,
                         unsigned initFlags, unsigned* threadId) {
    return failOnThrow<uintptr_t>(0, [&]() -> uintptr_t {
        if (start == nullptr || (initFlags & CREATE_SUSPENDED) != 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        auto thread = std::make_shared<ThreadObject>();
        // Owned here until the thread runs: nothing is left behind when a step throws.
        std::unique_ptr<ThreadStart> launch(new ThreadStart{thread, start, argument});
        HANDLE handle = registerObject(thread);

        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        if (stackSize != 0) pthread_attr_setstacksize(&attributes, stackSize);
        pthread_t id;
        int error = pthread_create(&id, &attributes, threadMain, launch.get());
        pthread_attr_destroy(&attributes);
        if (error != 0) {
            unregisterObject(handle);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        launch.release();  // the thread deletes it
        signalThreadStarted(*thread, id);
        if (threadId != nullptr) *threadId = 0;  // ids are not used by the library
        return reinterpret_cast<uintptr_t>(handle);
    });
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

DWORD GetCurrentThreadId() {
    thread_local DWORD id = static_cast<DWORD>(syscall(SYS_gettid));
    return id;
}
