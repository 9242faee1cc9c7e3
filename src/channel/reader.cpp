#include "channel/reader.h"

#include <cstring>

#include "connections/dispatch.h"
#include "control/release.h"
#include "control/sweep.h"
#include "frame/context.h"
#include "frame/diagnostics.h"
#include "platform/system.h"

namespace {

// Callbacks reached from here (through the sweep, the releases and the thread's own start and
// end) may throw; the reader contains each of them and goes on.
template <class Call>
void contained(Call call) {
    try {
        call();
    } catch (...) {
    }
}

void callHandler(void (zorvapi::ZORV_EventHandler::*operation)()) {
    contained([operation] {
        zorvapi::ZORV_EventHandler* handler = gContext.handler;
        if (handler != nullptr) (handler->*operation)();
    });
}

// The read loop. Returns when the thread must end; *readIssued tells whether the current read
// request may still be in use by the device.
//
// A release goes out only while no read is outstanding: after a batch has been walked and
// before the next read is issued. The driver can then hand over no further batch before it has
// taken the release, so every event it delivered before the release has been walked (its data
// passed back in order), and whatever it still holds it relays directly from then on. A release
// started on another thread takes the outstanding read back: the driver completes it with what
// it has, or as cancelled with nothing, and the release follows that (possibly empty) batch.
// Without that a suspended, idle connection, on which the driver sends nothing more, would
// wait for its release for good.
//
// The idle sweep runs after every batch and, between batches, whenever READ_WAIT_SLICE has
// passed since it last ran, whatever else wakes the reader.
void readLoop(HANDLE device, unsigned char* buffer, OVERLAPPED* read, bool* readIssued) {
    const HANDLE waits[3] = {gContext.readEvent, gContext.stopEvent, gContext.releaseEvent};
    DWORD lastSweep = zorvsys::tickCount();
    auto sweep = [&lastSweep] {
        contained(sweepIdleConnections);
        lastSweep = zorvsys::tickCount();
    };
    for (;;) {
        *readIssued = false;
        // A stop that came while the batch was processed: no read goes to a driver that may
        // no longer answer it.
        if (zorvsys::waitFor(gContext.stopEvent, 0) == WAIT_OBJECT_0) return;
        memset(read, 0, sizeof *read);
        read->hEvent = gContext.readEvent;
        DWORD transferred = 0;
        if (!ReadFile(device, buffer, READ_BUFFER_SIZE, nullptr, read) &&
            GetLastError() != ERROR_IO_PENDING) {
            logMessage(LOG_LEVEL_ERROR, "read from the driver: %s; no more events", failureText(GetLastError()).c_str());
            return;
        }
        *readIssued = true;

        bool takenBack = false;
        DWORD woke;
        for (;;) {
            const DWORD since = zorvsys::tickCount() - lastSweep;
            const DWORD slice = since < READ_WAIT_SLICE ? READ_WAIT_SLICE - since : 0;
            // Once the read is being taken back, a further release wake changes nothing.
            woke = zorvsys::waitForAny(takenBack ? 2 : 3, waits, slice);
            if (woke == WAIT_TIMEOUT) {
                sweep();
            } else if (woke == WAIT_OBJECT_0 + 2) {
                CancelIoEx(device, read);
                takenBack = true;
            } else {
                break;
            }
        }
        if (woke != WAIT_OBJECT_0) return;
        // A stop wins over a read that completed at the same time.
        if (zorvsys::waitFor(gContext.stopEvent, 0) == WAIT_OBJECT_0) return;
        if (!GetOverlappedResult(device, read, &transferred, FALSE)) {
            // The read taken back before the driver filled it: an empty batch.
            if (!takenBack || GetLastError() != ERROR_OPERATION_ABORTED) {
                logMessage(LOG_LEVEL_ERROR, "read from the driver: %s; no more events", failureText(GetLastError()).c_str());
                return;
            }
            transferred = 0;
        }

        // Each of the three takes apiLock itself.
        walkBatch(buffer, transferred, dispatchMessage);
        sweep();
        // The run below sends every release started so far; only those started after it need
        // to take the next read back.
        ResetEvent(gContext.releaseEvent);
        contained(processPendingDisables);
    }
}

}  // namespace

uint32_t walkBatch(unsigned char* batch, DWORD transferred, void (*dispatch)(DriverMessage*)) {
    const size_t end = transferred < READ_BUFFER_SIZE ? transferred : READ_BUFFER_SIZE;
    size_t offset = 0;
    uint32_t handed = 0;
    while (end - offset >= MESSAGE_HEADER_SIZE) {
        auto* message = reinterpret_cast<DriverMessage*>(batch + offset);
        const uint64_t size = uint64_t{MESSAGE_HEADER_SIZE} + message->length;
        if (size > end - offset) break;
        try {
            dispatch(message);
        } catch (...) {
        }
        ++handed;
        offset += static_cast<size_t>(size);
    }
    return handed;
}

unsigned __stdcall readerThreadMain(void*) {
    gContext.readerThreadId = GetCurrentThreadId();
    // Releases started before this reader existed run after its first batch, as ever; only
    // those started while it waits wake it.
    ResetEvent(gContext.releaseEvent);
    SetEvent(gContext.threadStartedEvent);
    callHandler(&zorvapi::ZORV_EventHandler::onThreadStart);

    HANDLE device = gContext.deviceHandle.load();
    auto* buffer = static_cast<unsigned char*>(zorvsys::heapAllocate(READ_BUFFER_SIZE));
    OVERLAPPED read;
    memset(&read, 0, sizeof read);
    bool readIssued = false;
    if (buffer != nullptr)
        readLoop(device, buffer, &read, &readIssued);
    else
        logMessage(LOG_LEVEL_ERROR, "no memory for the read buffer; no events will be read");

    CancelIo(device);
    if (readIssued) {
        // The cancelled read owns the buffer and the request until it has completed.
        DWORD ignored = 0;
        GetOverlappedResult(device, &read, &ignored, TRUE);
    }
    if (buffer != nullptr) zorvsys::heapRelease(buffer);
    callHandler(&zorvapi::ZORV_EventHandler::onThreadEnd);
    gContext.readerThreadId = 0;
    SetEvent(gContext.threadStoppedEvent);
    return 0;
}
