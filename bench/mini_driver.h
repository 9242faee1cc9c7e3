// The smallest thing that plays the driver over the device link, for the benchmarks: a
// listening SOCK_SEQPACKET socket at <root>/devices/Ctrl<name>, the accepted connection, and
// the frames {op, tag, status, size} + body both ways. The caller runs the serving loop itself
// (on the benchmark thread, or on a thread of its own), so nothing here adds a hand-off.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "link/transport.h"

namespace zorvbench {

using namespace zorvlink;

using Frame = LinkHeader;

// The largest datagram of the link: a batch plus its header fits with room to spare.
constexpr size_t MAX_DATAGRAM = LINK_MAX_DATAGRAM;

inline void sizeBuffers(int fd) { sizeLinkBuffers(fd); }

// Listens as the device \\.\Ctrl<name> of the host root `root`; -1 on failure.
inline int listenDevice(const std::string& root, const std::string& name) {
    std::string folder = root + "/devices";
    mkdir(folder.c_str(), 0700);
    std::string path = folder + "/Ctrl" + name;
    unlink(path.c_str());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sizeBuffers(fd);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One received datagram: its header and body. False at the end of the connection.
struct Received {
    Frame frame{};
    std::vector<unsigned char> body;
};

// The next datagram of at least a header on `port` (shorter ones are malformed and dropped),
// within `wait`; false at the end of the connection or when none came.
inline bool receiveFrame(LinkPort port, Received* out, unsigned char* scratch, size_t scratchSize,
                         LinkWait wait = LINK_FOREVER) {
    for (;;) {
        size_t n = 0;
        if (port.receive(scratch, scratchSize, &n, wait) != LinkIo::Done) return false;
        if (n < LINK_HEADER_SIZE || n > scratchSize) continue;
        out->frame = decodeLinkHeader(scratch);
        out->body.assign(scratch + LINK_HEADER_SIZE, scratch + n);
        return true;
    }
}
inline bool receiveFrame(int fd, Received* out, unsigned char* scratch, size_t scratchSize) {
    return receiveFrame(LinkPort(fd), out, scratch, scratchSize);
}

// Sends the header and `length` body bytes as one datagram.
inline bool sendFrame(int fd, const Frame& frame, const void* body, size_t length) {
    return LinkPort(fd).send(frame, body, length, LINK_FOREVER) == LinkIo::Done;
}

inline bool complete(int fd, uint32_t tag, uint32_t status, uint32_t size, const void* body = nullptr,
                     size_t length = 0) {
    return sendFrame(fd, Frame{OP_COMPLETE, tag, status, size}, body, length);
}

// Driver events: the library's 16-byte message header {code, id, length} and the payload.
inline void appendEvent(std::vector<unsigned char>* batch, uint32_t code, uint64_t id, const void* payload,
                        uint32_t length) {
    unsigned char header[16];
    std::memcpy(header, &code, 4);
    std::memcpy(header + 4, &id, 8);
    std::memcpy(header + 12, &length, 4);
    batch->insert(batch->end(), header, header + 16);
    const auto* bytes = static_cast<const unsigned char*>(payload);
    if (length != 0) batch->insert(batch->end(), bytes, bytes + length);
}

constexpr uint32_t EVENT_TCP_CONNECTED = 0;
constexpr uint32_t EVENT_TCP_SEND = 3;
constexpr uint32_t TCP_CONNECTION_BYTES = 67;

// A filtered outbound IPv4 connection record (filteringFlags 0x2, family 2).
inline std::vector<unsigned char> tcpConnectionRecord() {
    std::vector<unsigned char> record(TCP_CONNECTION_BYTES, 0);
    record[0] = 0x2;
    record[8] = 1;
    record[9] = 2;
    return record;
}

}  // namespace zorvbench
