// Test hooks of the library's test variant (src/platform/testing/system_test.cpp): a virtual
// clock and heap failure injection behind the library's clock, sleep, waits and heap
// (platform/system.h). The same on Linux and on Windows. Only the test variant defines and
// exports them; the shipped library has none, and they are never in the public header.
#pragma once

#if defined(_WIN32)
#  if defined(ZORVAPI_BUILDING)
#    define ZORV_HOOK_API __declspec(dllexport)
#  else
#    define ZORV_HOOK_API __declspec(dllimport)
#  endif
#else
#  define ZORV_HOOK_API __attribute__((visibility("default")))
#endif

extern "C" {

// True in the test variant (the only place the hooks exist).
ZORV_HOOK_API bool zorvHostHooksAvailable();

// Virtual time. While on, the library's clock reads a virtual clock, its sleeps advance it by
// their length and return, and its finite waits end when the virtual clock reaches their
// deadline. Turning it on keeps the clock where it was last set (0 at first).
ZORV_HOOK_API void zorvHostSetVirtualTime(bool on);
ZORV_HOOK_API void zorvHostSetTime(unsigned int ms);      // sets the virtual clock
ZORV_HOOK_API void zorvHostAdvanceTime(unsigned int ms);  // moves it on, wrapping at 2^32
// Number of threads blocked right now in a library wait with a finite, non-zero time limit.
ZORV_HOOK_API unsigned int zorvHostTimedWaiters();
// Waits (in real time, at most realLimitMs) until at least `count` threads are blocked in a
// finite wait; true when they are. Lets a test advance the clock only once a thread waits.
ZORV_HOOK_API bool zorvHostAwaitTimedWaiters(unsigned int count, unsigned int realLimitMs);

// Heap failure injection on the library's heap: after `skip` more successful allocations,
// the next `count` calls fail (count < 0: all of them). zorvHostSetHeapFailure(0, 0) ends it.
ZORV_HOOK_API void zorvHostSetHeapFailure(int skip, int count);
// Blocks the library allocated from the heap and has not freed yet.
ZORV_HOOK_API long zorvHostHeapLiveBlocks();
// Allocations failed by injection since the last zorvHostSetHeapFailure.
ZORV_HOOK_API long zorvHostHeapFailuresInjected();

}
