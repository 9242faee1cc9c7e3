#include "frame/context.h"

LibraryContext gContext;

namespace {

// Each creation step registers its destroyer; unload runs them in reverse order.
using Destroyer = void (*)();
Destroyer destroyers[16];
int destroyerCount = 0;

void registerDestroyer(Destroyer destroyer) { destroyers[destroyerCount++] = destroyer; }

void closeHandleField(HANDLE* handle) {
    if (*handle != INVALID_HANDLE_VALUE && *handle != nullptr) CloseHandle(*handle);
    *handle = INVALID_HANDLE_VALUE;
}

HANDLE createEvent(bool manualReset) { return CreateEventA(nullptr, manualReset, FALSE, nullptr); }

// The session's handles and state as when no session is open (nothing is closed or freed here).
void noSession() {
    gContext.deviceHandle = INVALID_HANDLE_VALUE;
    gContext.threadHandle = INVALID_HANDLE_VALUE;
    gContext.writeInFlight = false;
    gContext.handler = nullptr;
    gContext.initialized = false;
    gContext.tcpTable = nullptr;
    gContext.udpTable = nullptr;
}

}  // namespace

void libraryLoad(HMODULE module) {
    gContext.tcpTimeoutMs = 7200000;
    noSession();
    gContext.openerProcessId = 0;
    gContext.forgettingProcessId = 0;
    gContext.lastSweepTick = 0;

    InitializeCriticalSection(&gContext.apiLock);
    registerDestroyer([] { DeleteCriticalSection(&gContext.apiLock); });
    gContext.pool = poolCreate();
    registerDestroyer(poolDelete);
    gContext.threadStartedEvent = createEvent(false);
    registerDestroyer([] { closeHandleField(&gContext.threadStartedEvent); });
    gContext.threadStoppedEvent = createEvent(false);
    registerDestroyer([] { closeHandleField(&gContext.threadStoppedEvent); });
    gContext.stopEvent = createEvent(true);
    registerDestroyer([] { closeHandleField(&gContext.stopEvent); });
    InitializeCriticalSection(&gContext.writeLock);
    registerDestroyer([] { DeleteCriticalSection(&gContext.writeLock); });
    gContext.writeEvent = createEvent(false);
    registerDestroyer([] { closeHandleField(&gContext.writeEvent); });
    gContext.readEvent = createEvent(false);
    registerDestroyer([] { closeHandleField(&gContext.readEvent); });
    gContext.releaseEvent = createEvent(false);
    registerDestroyer([] { closeHandleField(&gContext.releaseEvent); });
    gContext.writeDoneEvent = createEvent(false);
    registerDestroyer([] { closeHandleField(&gContext.writeDoneEvent); });
    registerDestroyer([] {
        HANDLE device = gContext.deviceHandle.exchange(INVALID_HANDLE_VALUE);
        closeHandleField(&device);
    });
    registerDestroyer([] {
        HANDLE thread = gContext.threadHandle.exchange(INVALID_HANDLE_VALUE);
        closeHandleField(&thread);
    });
    InitializeCriticalSection(&gContext.freeLock);
    registerDestroyer([] { DeleteCriticalSection(&gContext.freeLock); });

    if (module != nullptr) DisableThreadLibraryCalls(module);
}

void forgetInheritedSession() {
    const DWORD self = GetCurrentProcessId();
    for (;;) {
        const DWORD opener = gContext.openerProcessId.load();
        if (opener == 0 || opener == self) return;  // done, by another thread of this process
        // A value other than ours is the parent's (or an ancestor's): the claim is free here.
        DWORD claimed = gContext.forgettingProcessId.load();
        if (claimed != self && gContext.forgettingProcessId.compare_exchange_strong(claimed, self)) break;
        // Another thread of this process forgets it, which takes no lock and is soon done: a
        // yield, not a timed wait (the library's clock may be a test's virtual one).
        Sleep(0);
    }
    // Held by a thread of the parent, perhaps: made anew, never entered or deleted as they are.
    InitializeCriticalSection(&gContext.apiLock);
    InitializeCriticalSection(&gContext.writeLock);
    InitializeCriticalSection(&gContext.freeLock);
    poolForget();
    noSession();
    gContext.readerThreadId = 0;
    gContext.askingKind = 0;
    listInit(&gContext.pendingDisableList);
    listInit(&gContext.udpRecordList);
    listInit(&gContext.tcpRecordList);
    // Last: until now every other thread of the child waits above.
    gContext.openerProcessId = 0;
}

void libraryUnload() {
    // A reader thread that still runs (the application never called zorv_free) may still use
    // the locks and events; leave them to the end of the process instead of pulling them away.
    // So does a forked child of a process with an open session that it never forgot: what it
    // inherited (locks that a thread of the parent may have held, the parent's device) is left
    // alone.
    if (gContext.threadHandle.load() != INVALID_HANDLE_VALUE || sessionOfAnotherProcess()) return;
    while (destroyerCount > 0) destroyers[--destroyerCount]();
}

namespace zorvapi {

unsigned int zorv_setTCPTimeout(unsigned int ms) {
    AutoLock lock(ownApiLock());
    unsigned int previous = gContext.tcpTimeoutMs;
    gContext.tcpTimeoutMs = ms;
    return previous;
}

unsigned int zorv_getConnCount() {
    OpenGuard guard;
    if (!guard.open()) return static_cast<unsigned int>(ZORV_STATUS_NOT_OPEN);
    unsigned int count = 0;
    for (ListLink* node = gContext.tcpRecordList.next; node != &gContext.tcpRecordList;
         node = node->next)
        ++count;
    return count;
}

}  // namespace zorvapi
