// What one write to the driver's device carries at most: a request message, its header
// included. On Linux the device link bounds every datagram (docs/device-link.md); a Windows
// driver takes whatever an I/O request holds.
#pragma once

#include <cstdint>

#if defined(_WIN32)
constexpr uint32_t DEVICE_MAX_WRITE = UINT32_MAX;
#else
#  include "link/datagram.h"
constexpr uint32_t DEVICE_MAX_WRITE = zorvlink::LINK_MAX_DATAGRAM - zorvlink::LINK_HEADER_SIZE;
#endif
