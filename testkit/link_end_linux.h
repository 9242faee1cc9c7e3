// The driver's end of one device-link connection (docs/device-link.md), for drivers written in
// C++: the test kit's driver double, hand-played peers in tests, fuzz targets and benchmarks.
// It answers the library's OPEN, offering the shared rings (and taking posted writes with them)
// when the OPEN asks for them and the caller allows it, and from then on receives and sends whole datagrams on whichever transport
// that answer agreed on: the SOCK_SEQPACKET socket itself, or the request and reply rings of
// the shared region (with the sleeping protocol: the driver's eventfd, and the socket for the
// hang-up).
//
//   zorvtest::LinkEnd link(accept4(listening, nullptr, nullptr, SOCK_CLOEXEC));
//   zorvtest::Bytes datagram;
//   while (link.receive(&datagram) == zorvtest::LinkEnd::Received::Datagram) {
//       zorvlink::LinkHeader header = zorvlink::decodeLinkHeader(datagram.data());
//       if (header.op == zorvlink::OP_OPEN) link.answerOpen(datagram, 0, true);
//       else link.send({zorvlink::OP_COMPLETE, header.tag, 0, 0});
//   }
//
// Threads: one thread receives (and answers OPEN) at a time; any number of threads may send,
// one after the other. hangUp() may be called from any thread; it ends the waits of both.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "link/datagram.h"
#include "link/ring.h"
#include "link/transport.h"
#include "wire.h"

namespace zorvtest {

class LinkEnd {
public:
    enum class Transport { Socket, Rings };
    enum class Received {
        Datagram,  // *datagram holds one datagram of at least a header
        TimedOut,  // nothing came within the limit
        HungUp,    // the connection ended: the library closed it, hangUp() was called, or the
                   // library's request ring broke the rules (the connection is then ended here)
    };
    static constexpr std::chrono::milliseconds FOREVER{-1};

    // Takes an accepted connection (owned from here on; -1 makes an end that is hung up).
    explicit LinkEnd(int socket);
    ~LinkEnd();  // closes the socket and, when in use, the rings
    LinkEnd(const LinkEnd&) = delete;
    LinkEnd& operator=(const LinkEnd&) = delete;

    // Whether an OPEN datagram asks for the shared rings (its body's feature bit), and for
    // posted writes along with them.
    static bool asksForRings(const Bytes& open);
    static bool asksForPostedWrites(const Bytes& open);

    // Whether answerOpen takes posted writes when it offers the rings to an OPEN that asks for
    // them (off until set): the end then promises to accept every data WRITE and answer none.
    void takePostedWrites(bool on) { takePosted_ = on; }

    // Answers the OPEN datagram `open` with `status` (0 allows the open). With status 0, an
    // OPEN that asks for them and `offerRings`, it offers rings of `ringBytes` each, and every
    // datagram after the answer goes through them; otherwise the answer has no body and the
    // connection stays on the socket (also when the system has no room for the rings). False
    // when the answer could not be sent.
    bool answerOpen(const Bytes& open, uint32_t status, bool offerRings,
                    uint32_t ringBytes = zorvlink::LINK_RING_BYTES);

    // The next datagram, within `limit` (FOREVER waits as long as it takes). Datagrams shorter
    // than a header (on the socket an empty one, on the rings a record under 16 bytes) are
    // malformed and dropped here, as are datagrams larger than the link carries and datagrams
    // that reach the socket once the rings are in use. What the library wrote before it hung up
    // is still received first.
    Received receive(Bytes* datagram, std::chrono::milliseconds limit = FOREVER);

    // One datagram, header and body. On the rings it waits for room. False when the connection
    // has ended or the datagram is larger than the link carries.
    bool send(const zorvlink::LinkHeader& header, const void* body = nullptr, size_t bodyBytes = 0);
    bool send(const zorvlink::LinkHeader& header, const Bytes& body) {
        return send(header, body.data(), body.size());
    }
    // Any bytes as one datagram, even an empty one or one shorter than a header: for drivers
    // that misbehave on purpose.
    bool sendRaw(const void* bytes, size_t count);

    // Ends the connection (the library sees the hang-up); the end stays usable, and its calls
    // fail or report HungUp from now on.
    void hangUp();
    bool hungUp() const { return hungUp_.load(); }

    // Which transport OPEN's answer agreed on, and whether it took posted writes; ask on the
    // receiving thread, or once that answer is made.
    Transport transport() const { return rings_ ? Transport::Rings : Transport::Socket; }
    bool postedWrites() const { return posted_; }
    // Whether `datagram` (one receive() gave) is a posted write, which must not be answered.
    bool isPosted(const unsigned char* datagram, size_t bytes) const;
    bool isPosted(const Bytes& datagram) const { return isPosted(datagram.data(), datagram.size()); }
    int socket() const { return socket_; }
    // The rings once agreed (null before and on the socket): for tests that tamper with the
    // region or the wake-ups behind this end's back.
    zorvlink::RingLink* rings() const { return rings_.get(); }

private:
    // Sends on the agreed transport; the caller holds sending_.
    bool sendLocked(const void* first, size_t firstBytes, const void* second, size_t secondBytes);
    zorvlink::LinkPort port() const { return zorvlink::LinkPort(socket_, rings_.get()); }

    const int socket_;
    std::unique_ptr<zorvlink::RingLink> rings_;  // set by answerOpen, before any send uses it
    std::atomic<bool> hungUp_{false};
    bool takePosted_ = false;
    bool posted_ = false;  // set by answerOpen, as rings_
    std::mutex sending_;  // one sender at a time
    std::unique_ptr<unsigned char[]> scratch_;  // the receiver's buffer
};

}  // namespace zorvtest
