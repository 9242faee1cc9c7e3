// The reader thread: one overlapped read of up to READ_BUFFER_SIZE bytes pending at a time,
// each completed batch walked and dispatched in place, the idle sweep on every 30-second wait
// slice and after every batch, then the pending releases.
#pragma once

#include <cstdint>

#include "channel/message.h"
#include "platform/platform.h"

constexpr DWORD READ_WAIT_SLICE = 30000;

// The work the reader hands on: the dispatch of one message, the idle sweep and the pending
// releases. Each takes apiLock itself. The library's own (dispatchMessage,
// sweepIdleConnections, processPendingDisables) unless a test of the read loop replaces them;
// set before the thread starts, reset afterwards.
struct ReaderHooks {
    void (*dispatch)(DriverMessage* message);
    void (*sweep)();
    void (*processDisables)();
};
void setReaderHooks(const ReaderHooks& hooks);
void resetReaderHooks();

// Hands every whole message of the batch to `dispatch`, in order, discarding whatever a
// dispatch throws. `transferred` is clamped to READ_BUFFER_SIZE; a message that runs past the
// end stops the walk, as do fewer than 16 bytes left over. Returns the messages handed on.
uint32_t walkBatch(unsigned char* batch, DWORD transferred, void (*dispatch)(DriverMessage*));

// The thread entry, for _beginthreadex. Reads deviceHandle and handler from the context;
// signals threadStartedEvent first and threadStoppedEvent last, whatever a callback throws.
unsigned __stdcall readerThreadMain(void* unused);
