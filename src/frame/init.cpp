// zorv_init and zorv_free: opening the control device, setting up the connection tables and
// the pool, starting and stopping the reader thread, and the teardown.
#include <cstdio>
#include <cstring>

#include "channel/reader.h"
#include "connections/tables.h"
#include "frame/context.h"
#include "frame/diagnostics.h"
#include "frame/init.h"
#include "install/loadorder.h"
#include "install/service.h"
#include "platform/diagnostics.h"
#include "platform/system.h"

namespace {

constexpr size_t PATH_BUFFER = 260;
// How long zorv_free lets the reader and the writes in flight end on their own before it
// cancels every request on the device, and again after each further such time (documented
// with zorv_free in the public header).
constexpr DWORD STOP_CANCEL_MS = 5000;
constexpr char DEVICE_PREFIX[] = "\\\\.\\Ctrl";

// A driver name that forms a device path within PATH_BUFFER and names nothing but a device.
bool validDriverName(const char* name) {
    if (name == nullptr || *name == '\0') return false;
    size_t length = strnlen(name, PATH_BUFFER);
    if (length + sizeof(DEVICE_PREFIX) > PATH_BUFFER) return false;
    return strpbrk(name, "\\/") == nullptr;
}

HANDLE openDevice(const char* path) {
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
}

// Stores or clears the device handle; writers test it under writeLock. apiLock is held.
HANDLE exchangeDevice(HANDLE device) {
    AutoLock write(&gContext.writeLock);
    return gContext.deviceHandle.exchange(device);
}

// The part of shutdown that runs under apiLock once no reader thread exists: forget the
// handler, close the device, release every record, node, table and pooled block.
void teardownLocked() {
    gContext.handler = nullptr;
    HANDLE device = exchangeDevice(INVALID_HANDLE_VALUE);
    if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
    gContext.openerProcessId = 0;
    if (!gContext.initialized) return;
    gContext.initialized = false;
    releaseConnections();
}

// zorv_free's waits after the stop. A request that the driver never answers (a stopped driver
// gives no reply, not even to a cancel) may hold the reader or a writer, and the writer's
// caller holds apiLock: every STOP_CANCEL_MS from the stop, while it still waits, zorv_free
// cancels every request on the device, whichever thread issued it.
class StopWaits {
public:
    StopWaits() : nextCancel_(zorvsys::tickCount() + STOP_CANCEL_MS) {}

    // Until the thread has ended. Its handle decides, not threadStoppedEvent: after setting the
    // event the thread still runs library code, which must be done before zorv_free returns
    // (the library may be unloaded right after), and the handle is there even when the event
    // could not be created at load.
    void thread(HANDLE thread) {
        while (!waitOnce(thread)) {
        }
    }
    // Until no write is under way. A write begun after the stop issues nothing, so only one
    // begun before it can keep this waiting.
    void writes() {
        while (gContext.writeInFlight.load()) waitOnce(gContext.writeDoneEvent);
    }

private:
    // Waits for `object` until the next cancel is due; false when it cancelled instead.
    bool waitOnce(HANDLE object) {
        const int32_t left = static_cast<int32_t>(nextCancel_ - zorvsys::tickCount());
        if (left > 0) {
            const DWORD woke = zorvsys::waitFor(object, static_cast<DWORD>(left));
            if (woke != WAIT_TIMEOUT && woke != WAIT_FAILED) return true;
            // Without the object there is only the clock to wait for.
            if (woke == WAIT_FAILED) zorvsys::sleepFor(static_cast<DWORD>(left));
        }
        CancelIoEx(gContext.deviceHandle.load(), nullptr);
        nextCancel_ = zorvsys::tickCount() + STOP_CANCEL_MS;
        return false;
    }

    DWORD nextCancel_;
};

}  // namespace

HANDLE openControlDevice(const char* driverName) {
    placeLoadOrderTag(driverName, false);
    char path[PATH_BUFFER];
    snprintf(path, sizeof path, "%s%s", DEVICE_PREFIX, driverName);
    HANDLE device = openDevice(path);
    if (device != INVALID_HANDLE_VALUE) return device;
    const DWORD error = GetLastError();
    // A driver serves the device, for another handle: starting the service cannot change that,
    // and its failure would only hide the reason.
    if (error == ERROR_SHARING_VIOLATION) {
        logMessage(LOG_LEVEL_ERROR, "open %s: %s", path, failureText(error, path).c_str());
        return INVALID_HANDLE_VALUE;
    }
    logMessage(LOG_LEVEL_WARNING, "open %s: %s; registering and starting the driver service", path,
               failureText(error, path).c_str());
    Registration registration;
    registerDriverService(driverName, &registration);
    device = openDevice(path);
    if (device != INVALID_HANDLE_VALUE) {
        logMessage(LOG_LEVEL_INFO, "opened %s", path);
        return device;
    }
    logMessage(LOG_LEVEL_ERROR, "open %s: %s", path, failureText(GetLastError(), path).c_str());
    // A service this call created for an image that is not there would only be in the way of
    // the next attempt (once the image is in place) and of whoever looks at the services: it
    // goes again, with its tag. A service that existed before, or whose image exists, stays.
    if (registration.created && registration.startError != 0 &&
        !platformDriverImageExists(registration.imagePath.c_str())) {
        logMessage(LOG_LEVEL_INFO, "removing the service %s created for its missing image", driverName);
        zorvapi::zorv_unRegisterDriver(driverName);
    }
    return INVALID_HANDLE_VALUE;
}

int startReaderThread(zorvapi::ZORV_EventHandler* handler) {
    AutoLock lock(&gContext.apiLock);
    if (!deviceOpen() || gContext.threadHandle != INVALID_HANDLE_VALUE || handler == nullptr) return -1;
    gContext.handler = handler;
    ResetEvent(gContext.stopEvent);
    ResetEvent(gContext.threadStoppedEvent);
    ResetEvent(gContext.threadStartedEvent);
    unsigned threadId = 0;
    uintptr_t thread = _beginthreadex(nullptr, 0, readerThreadMain, nullptr, 0, &threadId);
    if (thread == 0) return -1;
    gContext.threadHandle = reinterpret_cast<HANDLE>(thread);
    // The reader signals its start before it takes any lock, so waiting here with apiLock
    // held cannot deadlock.
    zorvsys::waitFor(gContext.threadStartedEvent, INFINITE);
    return 0;
}

void releaseTcpRecords() {
    while (!listEmpty(&gContext.tcpRecordList))
        destroyTcpRecord(tcpRecordOfLink(gContext.tcpRecordList.next));
    releaseList(&gContext.pendingDisableList);
}

bool setUpConnections() {
    listInit(&gContext.pendingDisableList);
    listInit(&gContext.udpRecordList);
    listInit(&gContext.tcpRecordList);
    gContext.tcpTable = allocateIdTable();
    gContext.udpTable = allocateIdTable();
    if (gContext.tcpTable == nullptr || gContext.udpTable == nullptr) {
        freeIdTable(gContext.tcpTable);
        freeIdTable(gContext.udpTable);
        gContext.tcpTable = gContext.udpTable = nullptr;
        return false;
    }
    poolInit();
    return true;
}

void releaseConnections() {
    releaseTcpRecords();
    while (!listEmpty(&gContext.udpRecordList))
        destroyUdpRecord(udpRecordOfLink(gContext.udpRecordList.next));
    freeIdTable(gContext.tcpTable);
    gContext.tcpTable = nullptr;
    freeIdTable(gContext.udpTable);
    gContext.udpTable = nullptr;
    poolDestroy();
}

namespace zorvapi {

_ZORV_STATUS zorv_init(const char* driverName, ZORV_EventHandler* handler) {
    // A forked child opens a session of its own, never uses its parent's.
    leaveInheritedSession();
    // A callback runs only while the library is open (and zorv_free, which may hold freeLock,
    // may be waiting for this very thread).
    if (gContext.readerThreadId.load() == GetCurrentThreadId()) return ZORV_STATUS_OK;
    // No session starts while a zorv_free runs: it would run unstopped, and what it held of
    // apiLock against a driver that does not answer would keep that zorv_free waiting.
    AutoLock serialised(&gContext.freeLock);
    AutoLock lock(&gContext.apiLock);
    // While open the arguments are ignored, whatever they are.
    if (gContext.initialized) return ZORV_STATUS_OK;
    if (!validDriverName(driverName)) {
        logMessage(LOG_LEVEL_ERROR, "zorv_init(\"%.300s\"): not a driver name (empty, with '\\' or '/', or too long)",
                   driverName != nullptr ? driverName : "(null)");
        return ZORV_STATUS_FAILED;
    }

    HANDLE device = openControlDevice(driverName);
    if (device == INVALID_HANDLE_VALUE) return ZORV_STATUS_FAILED;
    exchangeDevice(device);
    gContext.openerProcessId = GetCurrentProcessId();
    // A table that cannot be had fails the call: every later step relies on both tables.
    gContext.initialized = setUpConnections();
    if (!gContext.initialized)
        logMessage(LOG_LEVEL_ERROR, "zorv_init(\"%s\"): no memory for the connection tables", driverName);
    if (gContext.initialized && startReaderThread(handler) == 0) return ZORV_STATUS_OK;
    if (gContext.initialized)
        logMessage(LOG_LEVEL_ERROR, "zorv_init(\"%s\"): %s", driverName,
                   handler == nullptr ? "no handler" : ("cannot start the reader thread: " + failureText(GetLastError())).c_str());
    teardownLocked();
    return ZORV_STATUS_FAILED;
}

void zorv_free() {
    // In a forked child the parent's session is only forgotten; nothing is left to stop then.
    leaveInheritedSession();
    // A callback cannot wait for its own thread to end.
    if (gContext.readerThreadId.load() == GetCurrentThreadId()) return;

    AutoLock serialised(&gContext.freeLock);
    // Ends the reader's wait and cuts short any write in flight. apiLock is taken only once the
    // reader has ended and no write is under way: the reader needs it to finish its batch, and
    // a writer's caller holds it while the driver keeps the write. No zorv_init starts another
    // session meanwhile (freeLock).
    SetEvent(gContext.stopEvent);
    StopWaits waits;
    const HANDLE thread = gContext.threadHandle.load();
    if (thread != INVALID_HANDLE_VALUE) waits.thread(thread);
    waits.writes();
    AutoLock lock(&gContext.apiLock);
    if (thread != INVALID_HANDLE_VALUE) {
        CloseHandle(thread);
        gContext.threadHandle = INVALID_HANDLE_VALUE;
    }
    teardownLocked();
}

}  // namespace zorvapi
