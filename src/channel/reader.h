// The reader thread: one overlapped read of up to READ_BUFFER_SIZE bytes pending at a time,
// each completed batch walked and dispatched in place, the idle sweep after every batch and at
// least every READ_WAIT_SLICE between batches, then the pending releases, which go out only
// while no read is outstanding.
#pragma once

#include <cstdint>

#include "channel/message.h"
#include "platform/platform.h"

// The longest time between two idle sweeps while no batch comes.
constexpr DWORD READ_WAIT_SLICE = 30000;

// Hands every whole message of the batch to `dispatch`, in order, discarding whatever a
// dispatch throws. `transferred` is clamped to READ_BUFFER_SIZE; a message that runs past the
// end stops the walk, as do fewer than 16 bytes left over. Returns the messages handed on.
uint32_t walkBatch(unsigned char* batch, DWORD transferred, void (*dispatch)(DriverMessage*));

// The thread entry, for _beginthreadex. Reads deviceHandle and handler from the context;
// signals threadStartedEvent first and threadStoppedEvent last, whatever a callback throws.
unsigned __stdcall readerThreadMain(void* unused);
