// Sending and receiving on one end of a device-link connection, whichever transport it agreed
// on at OPEN: the SOCK_SEQPACKET socket itself, or the shared rings beside it (ring.h), where
// the socket then says only when the connection ends. Each call either waits (up to a limit, or
// as long as it takes) or returns at once, so that an event loop, a blocking caller and a test
// all go through the same code, the rings' sleeping protocol included.
//
//   zorvlink::LinkPort port(socket, rings);  // rings null: on the socket
//   unsigned char datagram[zorvlink::LINK_MAX_DATAGRAM];
//   size_t length = 0;
//   while (port.receive(datagram, sizeof datagram, &length, zorvlink::LINK_FOREVER) == zorvlink::LinkIo::Done)
//       ...
//
// A port is a view: it owns neither the socket nor the rings, and costs nothing to make.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "link/datagram.h"
#include "link/ring.h"

namespace zorvlink {

// How long a call may wait: LINK_NOW returns at once, LINK_FOREVER waits as long as it takes.
using LinkWait = std::chrono::milliseconds;
constexpr LinkWait LINK_NOW{0};
constexpr LinkWait LINK_FOREVER{-1};

enum class LinkIo {
    Done,    // the datagram went out, or one came in
    Again,   // no room to send, or nothing to receive, within the wait
    TooBig,  // larger than the link carries: never sent
    Ended,   // the connection is over: the peer hung up (after everything it sent came in), or a
             // socket call failed
    Broken,  // the peer broke the rings' rules: the connection is over, and the socket has been
             // shut down here, as the end that sees a broken ring does
};

// Whether the peer of a connected socket has gone (or shut its sending side): its hang-up.
bool peerHungUp(int socket);
// Poll's events of a hang-up.
inline bool hangUpIn(short revents) { return (revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0; }
// recv gives 0 both for an empty datagram and for the end of the connection. True when this 0
// was the end: the peer hung up, and nothing it sent before is still queued.
bool receivedTheEnd(int socket);

class LinkPort {
public:
    explicit LinkPort(int socket, RingLink* rings = nullptr) : socket_(socket), rings_(rings) {}

    // One datagram: the header and `bodyBytes` of body.
    LinkIo send(const LinkHeader& header, const void* body, size_t bodyBytes, LinkWait wait);
    // Any bytes as one datagram, in two parts (the second may be empty); even an empty one.
    LinkIo sendRaw(const void* first, size_t firstBytes, const void* second, size_t secondBytes, LinkWait wait);

    // One datagram: its first min(length, capacity) bytes into `buffer`, its whole length in
    // *length (on the socket it may be longer than `capacity`: the rest is cut off). Datagrams of
    // any length come through, an empty one included; judging them is the caller's. On the socket,
    // descriptors that came with the datagram are added to *descriptors (close-on-exec), or closed
    // when it is null. On the rings, datagrams that reach the socket are dropped (and counted).
    LinkIo receive(void* buffer, size_t capacity, size_t* length, LinkWait wait,
                   std::vector<int>* descriptors = nullptr);

    // On the rings: whether the socket beside them ended; a datagram found on it is dropped.
    bool socketEnded();
    // Datagrams this port dropped from the socket beside the rings.
    unsigned droppedFromSocket() const { return dropped_; }

private:
    LinkIo receiveSocket(void* buffer, size_t capacity, size_t* length, std::vector<int>* descriptors);
    // The peer broke the rings' rules.
    LinkIo breakLink();

    int socket_;
    RingLink* rings_;
    unsigned dropped_ = 0;
};

}  // namespace zorvlink
