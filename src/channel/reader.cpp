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
void readLoop(HANDLE device, unsigned char* buffer, OVERLAPPED* read, bool* readIssued) {
    // A release started on another thread wakes the reader too: the driver need not send
    // anything more for that connection (a suspended, idle one sends nothing), so waiting for
    // the next batch could leave the release pending for good.
    const HANDLE waits[3] = {gContext.readEvent, gContext.stopEvent, gContext.releaseEvent};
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

        DWORD woke;
        while ((woke = zorvsys::waitForAny(3, waits, READ_WAIT_SLICE)) == WAIT_TIMEOUT ||
               woke == WAIT_OBJECT_0 + 2) {
            if (woke == WAIT_TIMEOUT)
                contained(sweepIdleConnections);
            else
                contained(processPendingDisables);
        }
        if (woke != WAIT_OBJECT_0) return;
        // A stop wins over a read that completed at the same time.
        if (zorvsys::waitFor(gContext.stopEvent, 0) == WAIT_OBJECT_0) return;
        if (!GetOverlappedResult(device, read, &transferred, FALSE)) {
            logMessage(LOG_LEVEL_ERROR, "read from the driver: %s; no more events", failureText(GetLastError()).c_str());
            return;
        }

        // Each of the three takes apiLock itself.
        walkBatch(buffer, transferred, dispatchMessage);
        contained(sweepIdleConnections);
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
