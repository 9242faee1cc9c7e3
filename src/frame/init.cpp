// zorv_init and zorv_free: opening the control device, setting up the registry and the pool,
// starting and stopping the reader thread, and the teardown.
#include <cstdio>
#include <cstring>

#include "channel/reader.h"
#include "frame/context.h"
#include "frame/init.h"
#include "install/loadorder.h"
#include "connections/tables.h"

namespace {

constexpr size_t PATH_BUFFER = 260;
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
    if (!gContext.initialized) return;
    gContext.initialized = false;
    releaseRegistry();
}

}  // namespace

HANDLE openControlDevice(const char* driverName) {
    placeLoadOrderTag(driverName, false);
    char path[PATH_BUFFER];
    snprintf(path, sizeof path, "%s%s", DEVICE_PREFIX, driverName);
    HANDLE device = openDevice(path);
    if (device != INVALID_HANDLE_VALUE) return device;
    zorvapi::zorv_registerDriver(driverName);
    return openDevice(path);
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
    WaitForSingleObject(gContext.threadStartedEvent, INFINITE);
    return 0;
}

void releaseTcpRecords() {
    while (!listEmpty(&gContext.tcpRecordList))
        destroyTcpRecord(tcpRecordOfLink(gContext.tcpRecordList.next));
    while (!listEmpty(&gContext.pendingDisableList)) {
        ListLink* node = gContext.pendingDisableList.next;
        listUnlink(node);
        poolFree(node);
    }
}

bool setUpRegistry() {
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

void releaseRegistry() {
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
    AutoLock lock(&gContext.apiLock);
    // While open the arguments are ignored, whatever they are.
    if (gContext.initialized) return ZORV_STATUS_OK;
    if (!validDriverName(driverName)) return ZORV_STATUS_FAILED;

    HANDLE device = openControlDevice(driverName);
    if (device == INVALID_HANDLE_VALUE) return ZORV_STATUS_FAILED;
    exchangeDevice(device);
    // A table that cannot be had fails the call: every later step relies on both tables.
    gContext.initialized = setUpRegistry();
    if (gContext.initialized && startReaderThread(handler) == 0) return ZORV_STATUS_OK;
    teardownLocked();
    return ZORV_STATUS_FAILED;
}

void zorv_free() {
    // A callback cannot wait for its own thread to end.
    if (gContext.readerThreadId.load() == GetCurrentThreadId()) return;

    AutoLock serialised(&gContext.freeLock);
    // Cut short the reader's wait and any write in flight before waiting for apiLock, which a
    // write that the driver never completes may hold.
    SetEvent(gContext.stopEvent);
    AutoLock lock(&gContext.apiLock);
    while (gContext.threadHandle != INVALID_HANDLE_VALUE) {
        HANDLE thread = gContext.threadHandle;
        SetEvent(gContext.stopEvent);  // again, should zorv_init have started a reader meanwhile
        {
            // The reader needs apiLock to finish its batch.
            AutoUnlock unlocked(&gContext.apiLock);
            WaitForSingleObject(gContext.threadStoppedEvent, INFINITE);
        }
        CloseHandle(thread);
        gContext.threadHandle = INVALID_HANDLE_VALUE;
    }
    teardownLocked();
}

}  // namespace zorvapi
