// The one way to write a request to the driver, and the address query.
#pragma once

#include <cstdint>

#include "channel/message.h"
#include "zorvapi.h"

// Writes the header and `length` payload bytes of `message` as one request and waits until
// the driver has completed it or stopEvent is set. OK: accepted (non-zero count); FAILED: not
// accepted, or cut short by the stop; NOT_OPEN; WRITE_ERROR: refused at once. The message
// stays the caller's and is neither copied nor changed; when the call returns the system no
// longer uses it. Callable with or without apiLock held.
_ZORV_STATUS writeRequest(const DriverMessage* message);

// Asks the driver for the 28-byte address of TCP connection `id` and copies it to `address`.
// OK when filled; FAILED (address untouched); NOT_OPEN.
_ZORV_STATUS queryConnectionAddress(uint64_t id, unsigned char* address);
