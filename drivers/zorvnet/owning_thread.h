// Which thread a part of zorvnet's state belongs to. While its thread runs the part (between
// enter() and leave()), every entry into the part checks that it is on that thread, and a call
// from any other aborts naming the function. Before enter() and after leave() one thread has the
// part alone (start, the destructor), and any may enter. Checked in debug and sanitizer builds;
// in release the checks are empty and cost nothing.
#pragma once

#if !defined(ZORVNET_THREAD_CHECKS) && !defined(NDEBUG)
#define ZORVNET_THREAD_CHECKS 1
#endif

#if ZORVNET_THREAD_CHECKS
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#endif

namespace zorvnet {

class OwningThread {
public:
#if ZORVNET_THREAD_CHECKS
    static constexpr bool checked = true;
    void enter() { owner_.store(std::this_thread::get_id(), std::memory_order_relaxed); }
    void leave() { owner_.store(std::thread::id(), std::memory_order_relaxed); }
    void check(const char* part, const char* function) const {
        const std::thread::id owner = owner_.load(std::memory_order_relaxed);
        if (owner == std::thread::id() || owner == std::this_thread::get_id()) return;
        std::fprintf(stderr, "zorvnet: %s::%s called from a thread other than the one that owns it\n", part, function);
        std::abort();
    }

private:
    std::atomic<std::thread::id> owner_{};
#else
    static constexpr bool checked = false;
    void enter() {}
    void leave() {}
    void check(const char*, const char*) const {}
#endif
};

}  // namespace zorvnet

// The first line of every member function of a part with an `owningThread` and a `partName`.
#define ZORVNET_ON_OWNING_THREAD() owningThread.check(partName, __func__)
