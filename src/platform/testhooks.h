// Test hooks of the Linux host stand-in. Exported from libzorvapi.so for the test suite only;
// never declared in the public header. On Windows the hooks do not exist:
// zorvHostHooksAvailable() returns false there and tests that need them skip.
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

// True where the hooks below act (Linux).
ZORV_HOOK_API bool zorvHostHooksAvailable();

// Virtual time. While on, GetTickCount reads a virtual clock, Sleep(n) advances it by n and
// returns, and finite waits end when the virtual clock reaches their deadline. Turning it on
// keeps the clock where it was last set (0 at first).
ZORV_HOOK_API void zorvHostSetVirtualTime(bool on);
ZORV_HOOK_API void zorvHostSetTime(unsigned int ms);      // sets the virtual clock
ZORV_HOOK_API void zorvHostAdvanceTime(unsigned int ms);  // moves it on, wrapping at 2^32
// Number of threads blocked right now in a wait with a finite, non-zero time limit.
ZORV_HOOK_API unsigned int zorvHostTimedWaiters();
// Waits (in real time, at most realLimitMs) until at least `count` threads are blocked in a
// finite wait; true when they are. Lets a test advance the clock only once a thread waits.
ZORV_HOOK_API bool zorvHostAwaitTimedWaiters(unsigned int count, unsigned int realLimitMs);

// Heap failure injection on the process heap: after `skip` more successful HeapAlloc calls,
// the next `count` calls fail (count < 0: all of them). zorvHostSetHeapFailure(0, 0) ends it.
ZORV_HOOK_API void zorvHostSetHeapFailure(int skip, int count);
// Blocks allocated from the process heap and not yet freed.
ZORV_HOOK_API long zorvHostHeapLiveBlocks();
// Allocations failed by injection since the last zorvHostSetHeapFailure.
ZORV_HOOK_API long zorvHostHeapFailuresInjected();

}
