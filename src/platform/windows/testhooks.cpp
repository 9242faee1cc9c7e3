// Windows has none of the stand-in's test hooks; tests that need them skip there.
#include "platform/testhooks.h"

extern "C" {
bool zorvHostHooksAvailable() { return false; }
void zorvHostSetVirtualTime(bool) {}
void zorvHostSetTime(unsigned int) {}
void zorvHostAdvanceTime(unsigned int) {}
unsigned int zorvHostTimedWaiters() { return 0; }
bool zorvHostAwaitTimedWaiters(unsigned int, unsigned int) { return false; }
void zorvHostSetHeapFailure(int, int) {}
long zorvHostHeapLiveBlocks() { return 0; }
long zorvHostHeapFailuresInjected() { return 0; }
}
