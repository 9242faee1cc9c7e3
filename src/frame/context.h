// The one process-wide LibraryContext, its two lock guards and the not-open check.
#pragma once

#include <atomic>
#include <cstdint>

#include "connections/list.h"
#include "connections/pool.h"
#include "platform/platform.h"
#include "zorvapi.h"

struct IdTable;

struct LibraryContext {
    uint32_t tcpTimeoutMs;  // idle timeout; 0 switches the sweep off. Under apiLock.

    // Created at load, destroyed at unload.
    HANDLE threadStartedEvent;  // auto-reset; signalled by the reader as its first action
    HANDLE threadStoppedEvent;  // auto-reset; signalled by the reader as its last action
    HANDLE stopEvent;           // manual-reset; the one stop signal for reader and writers
    HANDLE writeEvent;          // auto-reset; completion of the one write in flight
    HANDLE readEvent;           // auto-reset; completion of the reader's read
    HANDLE releaseEvent;        // auto-reset; a release from filtering was started off the reader
    HANDLE writeDoneEvent;      // auto-reset; a write ended while stopEvent was set (for zorv_free)

    // Read without apiLock by the request writer, so it is atomic; it changes only with
    // apiLock and writeLock both held.
    std::atomic<HANDLE> deviceHandle;
    // Changed under apiLock; zorv_free reads it without, to wait for the reader.
    std::atomic<HANDLE> threadHandle;
    // A device write is under way (set and cleared under writeLock, read by zorv_free).
    std::atomic<bool> writeInFlight;
    // The process that opened the device, 0 while closed: a forked child sees its parent's.
    std::atomic<DWORD> openerProcessId;
    // The process whose thread forgets an inherited session right now (or last did), so that
    // one thread per process does it; see leaveInheritedSession.
    std::atomic<DWORD> forgettingProcessId;

    // The block pool with its own lock, poolLock (innermost). Made at load, deleted at unload.
    BlockPool* pool;

    // Set up by zorv_init; guarded by apiLock.
    ListLink pendingDisableList;
    ListLink udpRecordList;
    ListLink tcpRecordList;
    bool initialized;
    IdTable* tcpTable;
    uint32_t lastSweepTick;  // written only by the idle sweep; survives init/free
    IdTable* udpTable;
    zorvapi::ZORV_EventHandler* handler;
    // The connection whose connect request the handler is answering (known to the owner query
    // before it is reported): its id, and 6 (TCP) or 17 (UDP); 0 while none is. Under apiLock.
    uint64_t askingId;
    uint32_t askingKind;

    CRITICAL_SECTION apiLock;    // recursive, outermost
    CRITICAL_SECTION writeLock;  // one device write at a time; innermost

    // Serialises zorv_free calls, so that two of them never wait for the same reader. Taken
    // before apiLock, never while it is held.
    CRITICAL_SECTION freeLock;
    // The running reader thread, set by the reader itself before it signals its start, so that
    // zorv_free can tell a call from a callback.
    std::atomic<DWORD> readerThreadId;
};

// Zero-initialised before any code runs; filled by libraryLoad.
extern LibraryContext gContext;

// Library load and unload, called by the platform's load hook (DllMain on Windows, the
// shared object's constructor and destructor on Linux).
void libraryLoad(HMODULE module);
void libraryUnload();

inline bool deviceOpen() { return gContext.deviceHandle.load() != INVALID_HANDLE_VALUE; }

// The context holds a session that another process opened: this is a child forked from it.
inline bool sessionOfAnotherProcess() {
    const DWORD opener = gContext.openerProcessId.load();
    return opener != 0 && opener != GetCurrentProcessId();
}

// In a child forked while its parent had the library open: the reader thread, the device
// connection and the locks (which a thread of the parent may have held at the fork) are the
// parent's. Forgets that session without touching any of them (neither closed nor waited for;
// the memory they took goes with the child) and starts the library's locks afresh, so that
// the child finds the library closed and may open a session of its own. One thread of the
// process does it; the others wait until it is done.
void forgetInheritedSession();

// The first step of every export that takes a library lock. Nothing to do in the process
// that opened the session, nor on Windows, which has no fork.
inline void leaveInheritedSession() {
    if (sessionOfAnotherProcess()) forgetInheritedSession();
}

// apiLock, once the calling process is sure to own it.
inline CRITICAL_SECTION* ownApiLock() {
    leaveInheritedSession();
    return &gContext.apiLock;
}

// Enters the critical section for its lifetime.
class AutoLock {
public:
    explicit AutoLock(CRITICAL_SECTION* cs) : cs_(cs) { EnterCriticalSection(cs_); }
    virtual ~AutoLock() { LeaveCriticalSection(cs_); }
    AutoLock(const AutoLock&) = delete;
    AutoLock& operator=(const AutoLock&) = delete;

private:
    CRITICAL_SECTION* cs_;
};

// Leaves the critical section for its lifetime and enters it again at the end, also when an
// exception passes. The caller must hold the section exactly once.
class AutoUnlock {
public:
    explicit AutoUnlock(CRITICAL_SECTION* cs) : cs_(cs) { LeaveCriticalSection(cs_); }
    virtual ~AutoUnlock() { EnterCriticalSection(cs_); }
    AutoUnlock(const AutoUnlock&) = delete;
    AutoUnlock& operator=(const AutoUnlock&) = delete;

private:
    CRITICAL_SECTION* cs_;
};

// The not-open check that starts almost every export: enters apiLock for its lifetime and
// tells whether the device is open (never the parent's, in a forked child). apiLock is left on
// every path out of the scope, an exception included.
class OpenGuard : public AutoLock {
public:
    OpenGuard() : AutoLock(ownApiLock()), open_(deviceOpen()) {}

    bool open() const { return open_; }

private:
    const bool open_;
};
