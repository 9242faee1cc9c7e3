// The one way to write a request to the driver, and the address query.
#pragma once

#include <cstdint>

#include "channel/message.h"
#include "connections/pool.h"
#include "zorvapi.h"

// Writes the header and `length` payload bytes of `message` as one request and waits until
// the driver has completed it or stopEvent is set. OK: accepted (non-zero count); FAILED: not
// accepted, or cut short by the stop; NOT_OPEN; WRITE_ERROR: refused at once. The message
// stays the caller's and is neither copied nor changed; when the call returns the system no
// longer uses it. Callable with or without apiLock held.
_ZORV_STATUS writeRequest(const DriverMessage* message);

// Builds a request of `size` bytes with `fill` in a pool block, writes it and gives the block
// back. FAILED when no block can be had (or the size does not fit the pool), else the write's
// result.
template <class Fill>
_ZORV_STATUS writePooledRequest(uint64_t size, Fill fill) {
    if (size > UINT32_MAX) return ZORV_STATUS_FAILED;
    auto* request = static_cast<DriverMessage*>(poolAlloc(static_cast<uint32_t>(size), 0));
    if (request == nullptr) return ZORV_STATUS_FAILED;
    fill(request);
    _ZORV_STATUS status = writeRequest(request);
    poolFree(request);
    return status;
}

// A header-only request (suspend, resume, release, delete rules) in a HEADER_ONLY_BLOCK.
_ZORV_STATUS writeEmptyRequest(uint32_t code, uint64_t id);

// Asks the driver for the 28-byte address of TCP connection `id` and copies it to `address`.
// OK when filled; FAILED (address untouched); NOT_OPEN.
_ZORV_STATUS queryConnectionAddress(uint64_t id, unsigned char* address);

// Asks the driver who owns TCP connection or UDP endpoint `id` and copies its OWNER_RECORD_SIZE
// record to `owner`. OK when filled; FAILED (owner untouched): the driver did not answer with a
// whole record for this id, or the stop cut the query short; WRITE_ERROR: the driver does not
// know the query; NOT_OPEN.
_ZORV_STATUS queryConnectionOwner(uint64_t id, bool udp, unsigned char* owner);
