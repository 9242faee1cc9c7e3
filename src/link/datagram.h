// The device link on Linux (docs/device-link.md): the operations of the 16-byte datagram
// header {op, tag, status, size}, its little-endian codec, the feature bits of OPEN, the largest
// datagram and the socket buffer size both ends use. The one definition of the link's bytes,
// shared by the stand-in's device I/O, the Linux network driver, the test kit's driver double
// and the benchmarks' driver.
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
// The largest datagram either end sends or takes, on the socket and on the rings alike, its
// header included. A whole batch (163840 bytes) fits with room to spare; a WRITE that would be
// larger (a UDP datagram with many option bytes) is refused before it is sent.
constexpr uint32_t LINK_MAX_DATAGRAM = 163840 + 16 + 65536;  // 229392
// Socket buffers that hold one datagram of the largest size.
constexpr int LINK_SOCKET_BUFFER_BYTES = int(LINK_MAX_DATAGRAM);

// OPEN may carry a 4-byte body of feature bits; the driver's COMPLETE for it answers with the
// features it took, followed by the ring size when it took the rings.
constexpr uint32_t LINK_FEATURE_SHARED_RINGS = 1;
constexpr size_t LINK_OPEN_BODY_SIZE = 4;
constexpr size_t LINK_OPEN_ANSWER_SIZE = 8;  // {u32 features, u32 ring bytes}

// Posted writes, only together with the rings: a driver that takes them accepts every WRITE
// whose message carries TCP or UDP data (the message kinds below, in the first u32 of the
// body) once its record is in the request ring, and sends no reply for it. The library's side
// then completes such a write with its byte count as soon as the record is in the ring, as a
// kernel driver completes a write once it has copied it. Every other WRITE, and every WRITE of
// a driver that did not take the bit, is answered as before.
constexpr uint32_t LINK_FEATURE_POSTED_WRITES = 2;
constexpr uint32_t LINK_POSTED_KINDS[] = {2, 3, 10, 11};  // TCP receive, send; UDP receive, send
constexpr size_t LINK_MESSAGE_HEADER_SIZE = 16;  // {u32 kind, u64 id, u32 payload bytes}
// The tag of every posted write: 0 names no request once OPEN is answered, so a reply that a
// driver sends for a posted write anyway completes nothing.
constexpr uint32_t LINK_POSTED_TAG = 0;

struct LinkHeader {
    uint32_t op = 0, tag = 0, status = 0, size = 0;
};

// Little-endian 32-bit fields, as every number on the link (and in the driver's messages) is.
inline void putU32(unsigned char* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}
inline uint32_t getU32(const unsigned char* at) {
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

inline void encodeLinkHeader(unsigned char* out, const LinkHeader& header) {
    putU32(out, header.op);
    putU32(out + 4, header.tag);
    putU32(out + 8, header.status);
    putU32(out + 12, header.size);
}
inline LinkHeader decodeLinkHeader(const unsigned char* in) {
    return LinkHeader{getU32(in), getU32(in + 4), getU32(in + 8), getU32(in + 12)};
}

// Whether the body of an OPEN asks for the shared rings (bit 0 of its feature bits).
inline bool openAsksForRings(const unsigned char* body, size_t bodyBytes) {
    return bodyBytes >= LINK_OPEN_BODY_SIZE && (getU32(body) & LINK_FEATURE_SHARED_RINGS) != 0;
}

// Whether the body of an OPEN asks for posted writes: the rings' bit and the posted writes' bit.
inline bool openAsksForPostedWrites(const unsigned char* body, size_t bodyBytes) {
    constexpr uint32_t both = LINK_FEATURE_SHARED_RINGS | LINK_FEATURE_POSTED_WRITES;
    return bodyBytes >= LINK_OPEN_BODY_SIZE && (getU32(body) & both) == both;
}

// Whether a WRITE with this body is one a driver that took posted writes does not answer: a
// whole message header of a data kind whose payload length matches the body.
inline bool isPostedWrite(const unsigned char* body, size_t bodyBytes) {
    if (body == nullptr || bodyBytes < LINK_MESSAGE_HEADER_SIZE) return false;
    const uint32_t kind = getU32(body);
    bool data = false;
    for (uint32_t posted : LINK_POSTED_KINDS) data = data || kind == posted;
    return data && uint64_t{getU32(body + 12)} + LINK_MESSAGE_HEADER_SIZE == bodyBytes;
}

inline void sizeLinkBuffers(int fd) {
    int bytes = LINK_SOCKET_BUFFER_BYTES;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

}  // namespace zorvlink
