// The device link on Linux: the operations of the 16-byte datagram header {op, tag, status,
// size} and the socket buffer size both ends use (docs/device-link.md). Shared by the stand-in's
// device I/O, the Linux network driver, the test kit's driver double and the benchmarks' driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

namespace zorvlink {

enum : uint32_t {
    OP_READ = 1,
    OP_WRITE = 2,
    OP_IOCTL = 3,
    OP_CANCEL = 4,
    OP_OPEN = 5,
    OP_PENDING = 0x81,
    OP_COMPLETE = 0x82,
};

constexpr size_t LINK_HEADER_SIZE = 16;
// A 163840-byte batch plus its header must fit one datagram; leave room for the kernel's own
// accounting.
constexpr int LINK_SOCKET_BUFFER_BYTES = 163840 + 16 + 65536;

inline void sizeLinkBuffers(int fd) {
    int bytes = LINK_SOCKET_BUFFER_BYTES;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

}  // namespace zorvlink
