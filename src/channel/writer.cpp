#include "channel/writer.h"

#include <cstring>

#include "channel/requests.h"
#include "connections/pool.h"
#include "frame/context.h"
#include "platform/device_limits.h"
#include "platform/system.h"

namespace {

// Cancels the calling thread's request and waits until it has really finished, so that the
// OVERLAPPED on the caller's stack and the buffer are no longer in use when we return.
void cancelAndSettle(HANDLE device, OVERLAPPED* overlapped) {
    CancelIo(device);
    DWORD ignored = 0;
    GetOverlappedResult(device, overlapped, &ignored, TRUE);
}

bool stopSet() { return zorvsys::waitFor(gContext.stopEvent, 0) == WAIT_OBJECT_0; }

// Marks the device write under way for its scope (writeLock is held). One that ends while the
// stop is set tells zorv_free, which waits for it before it takes apiLock: the writer's caller
// may hold that lock.
class WriteInFlight {
public:
    WriteInFlight() { gContext.writeInFlight = true; }
    ~WriteInFlight() {
        gContext.writeInFlight = false;
        if (stopSet()) SetEvent(gContext.writeDoneEvent);
    }
    WriteInFlight(const WriteInFlight&) = delete;
    WriteInFlight& operator=(const WriteInFlight&) = delete;
};

// Completion event of the address query. The query runs only under apiLock, so one event
// serves every query; it is made on first use and lives as long as the process.
HANDLE queryEvent() {
    static HANDLE event = nullptr;
    if (event == nullptr) event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    return event;
}

}  // namespace

_ZORV_STATUS writeRequest(const DriverMessage* message) {
    const uint32_t length = message->length;
    const HANDLE waits[2] = {gContext.writeEvent, gContext.stopEvent};
    if (!deviceOpen()) return ZORV_STATUS_NOT_OPEN;
    if (length > DEVICE_MAX_WRITE - MESSAGE_HEADER_SIZE) return ZORV_STATUS_FAILED;

    AutoLock writing(&gContext.writeLock);
    // The handle changes only with writeLock held as well, so it stays put from here on.
    HANDLE device = gContext.deviceHandle.load();
    if (device == INVALID_HANDLE_VALUE) return ZORV_STATUS_NOT_OPEN;
    WriteInFlight inFlight;
    // Once zorv_free has set the stop nothing new goes to the driver: it would fail anyway, and
    // a driver that no longer answers would hold this thread, and apiLock with it.
    if (stopSet()) return ZORV_STATUS_FAILED;

    OVERLAPPED overlapped;
    memset(&overlapped, 0, sizeof overlapped);
    overlapped.hEvent = gContext.writeEvent;
    if (!WriteFile(device, message, length + MESSAGE_HEADER_SIZE, nullptr, &overlapped) &&
        GetLastError() != ERROR_IO_PENDING)
        return ZORV_STATUS_WRITE_ERROR;

    if (zorvsys::waitForAny(2, waits, INFINITE) != WAIT_OBJECT_0) {
        cancelAndSettle(device, &overlapped);
        return ZORV_STATUS_FAILED;
    }
    // A stop wins even over a write that has just completed.
    if (stopSet()) {
        cancelAndSettle(device, &overlapped);
        return ZORV_STATUS_FAILED;
    }
    DWORD transferred = 0;
    if (!GetOverlappedResult(device, &overlapped, &transferred, FALSE)) {
        // Still running although its event fired: it must not outlive this call.
        if (GetLastError() == ERROR_IO_INCOMPLETE) cancelAndSettle(device, &overlapped);
        return ZORV_STATUS_FAILED;
    }
    return transferred != 0 ? ZORV_STATUS_OK : ZORV_STATUS_FAILED;
}

_ZORV_STATUS writeEmptyRequest(uint32_t code, uint64_t id) {
    return writePooledRequest(HEADER_ONLY_BLOCK, [&](DriverMessage* request) { fillEmptyRequest(request, code, id); });
}

namespace {

// Issues control request `code` on `block` (input `inSize` bytes, room for `outSize`) and waits
// until the driver is done with the block; a stop cuts the wait short through a cancel. Issued
// overlapped, as the handle is. Runs under apiLock, which the one completion event relies on.
// True when it succeeded, with the bytes returned in `returned`; else the error in `error`.
bool controlRequest(HANDLE device, uint32_t code, DriverMessage* block, uint32_t inSize, uint32_t outSize,
                    DWORD* returned, DWORD* error) {
    OVERLAPPED overlapped;
    memset(&overlapped, 0, sizeof overlapped);
    overlapped.hEvent = queryEvent();
    *returned = 0;
    BOOL done = DeviceIoControl(device, code, block, inSize, block, outSize, returned, &overlapped);
    if (!done && GetLastError() == ERROR_IO_PENDING) {
        const HANDLE waits[2] = {overlapped.hEvent, gContext.stopEvent};
        if (zorvsys::waitForAny(2, waits, INFINITE) != WAIT_OBJECT_0) CancelIo(device);
        done = GetOverlappedResult(device, &overlapped, returned, TRUE);
    }
    *error = done ? 0 : GetLastError();
    return done != FALSE;
}

}  // namespace

_ZORV_STATUS queryConnectionAddress(uint64_t id, unsigned char* address) {
    AutoLock api(&gContext.apiLock);
    HANDLE device = gContext.deviceHandle.load();
    if (device == INVALID_HANDLE_VALUE) return ZORV_STATUS_NOT_OPEN;
    if (stopSet()) return ZORV_STATUS_FAILED;  // as for writes: nothing new after the stop
    auto* block = static_cast<DriverMessage*>(poolAlloc(ADDRESS_QUERY_SIZE, 0));
    if (block == nullptr) return ZORV_STATUS_FAILED;
    fillAddressQuery(block, id);
    DWORD returned = 0, error = 0;
    _ZORV_STATUS status = ZORV_STATUS_FAILED;
    if (controlRequest(device, IOCTL_QUERY_TCP_ADDRESS, block, ADDRESS_QUERY_SIZE, ADDRESS_QUERY_SIZE, &returned,
                       &error) &&
        returned > 0) {
        memcpy(address, messagePayload(block), ADDRESS_SLOT_SIZE);
        status = ZORV_STATUS_OK;
    }
    poolFree(block);
    return status;
}

_ZORV_STATUS queryConnectionOwner(uint64_t id, bool udp, unsigned char* owner) {
    AutoLock api(&gContext.apiLock);
    HANDLE device = gContext.deviceHandle.load();
    if (device == INVALID_HANDLE_VALUE) return ZORV_STATUS_NOT_OPEN;
    if (stopSet()) return ZORV_STATUS_FAILED;
    auto* block = static_cast<DriverMessage*>(poolAlloc(OWNER_QUERY_OUTPUT_SIZE, 0));
    if (block == nullptr) return ZORV_STATUS_FAILED;
    fillOwnerQuery(block, id, udp);
    DWORD returned = 0, error = 0;
    _ZORV_STATUS status = ZORV_STATUS_FAILED;
    if (controlRequest(device, IOCTL_QUERY_OWNER, block, OWNER_QUERY_INPUT_SIZE, OWNER_QUERY_OUTPUT_SIZE, &returned,
                       &error)) {
        // Only a whole answer about this very connection counts.
        const uint32_t kind = udp ? OWNER_KIND_UDP : OWNER_KIND_TCP;
        if (returned == OWNER_QUERY_OUTPUT_SIZE && block->code == kind && block->id == id &&
            block->length == OWNER_RECORD_SIZE) {
            memcpy(owner, messagePayload(block), OWNER_RECORD_SIZE);
            status = ZORV_STATUS_OK;
        }
    } else if (error == ERROR_INVALID_FUNCTION) {
        status = ZORV_STATUS_WRITE_ERROR;  // a driver that does not know the query
    }
    poolFree(block);
    return status;
}
