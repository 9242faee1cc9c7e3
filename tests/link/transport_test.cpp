// Sending and receiving on an end of the device link: the hang-up probe that tells an empty
// datagram from the end, and the port's sends and receives, waiting or not, on the socket and on
// the rings beside it (the sleeping protocol's flags, the end after what was sent, a broken ring).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "link/ring.h"
#include "link/transport.h"

namespace {

using namespace zorvlink;
using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;

// Which WRITE bodies a driver that took posted writes leaves unanswered: a whole message of a
// data kind, its length field matching the body, and nothing else.
TEST(PostedWrite, OnlyAWholeDataMessageIsPosted) {
    // Kind goes in at offset 0 and length at offset 12 of a 16-byte header, so body(2, 5, 21) is
    // 16 bytes of header and 5 of data. A body too short for a field leaves that field out, which
    // lets a case be cut off inside the header without writing past the vector.
    auto body = [](uint32_t kind, uint32_t length, size_t bytes) {
        Bytes out(bytes, 0);
        if (bytes >= 4) putU32(out.data(), kind);
        if (bytes >= 16) putU32(out.data() + 12, length);
        return out;
    };
    // Each refused case departs from a posted one in a single respect where it can: 21 bytes hold
    // 5 after the header, so lengths 4 and 6 must both fail, and 15 bytes fail although the kind
    // is a data kind.
    struct Case {
        const char* what;
        Bytes bytes;
        bool posted;
    } cases[] = {
        {"TCP receive", body(2, 5, 21), true},
        {"TCP send", body(3, 5, 21), true},
        {"UDP receive", body(10, 40, 56), true},
        {"UDP send", body(11, 40, 56), true},
        {"TCP data of no bytes", body(3, 0, 16), true},
        {"a control message", body(6, 0, 16), false},
        {"a socket option", body(23, 20, 36), false},
        {"UDP ready to receive", body(12, 0, 16), false},
        {"a length one short of the body", body(3, 4, 21), false},
        {"a length one past the body", body(3, 6, 21), false},
        {"the largest length", body(3, 0xffffffffu, 16), false},
        {"less than a message header", body(3, 0, 15), false},
    };
    for (const Case& c : cases) EXPECT_EQ(isPostedWrite(c.bytes.data(), c.bytes.size()), c.posted) << c.what;
    // The size alone would pass as a whole message, so the null pointer has to be refused before
    // the header is read.
    EXPECT_FALSE(isPostedWrite(nullptr, 21));
}

// The length inside the header is independent of bodyBytes: an OP_READ may ask for 100 bytes and
// still be a bare header. The 0x5A filler differs from the zeros and the 0xEE that receive buffers
// are filled with, so copied bytes can be told from untouched ones.
Bytes datagram(const LinkHeader& header, size_t bodyBytes = 0) {
    Bytes out(LINK_HEADER_SIZE + bodyBytes, 0x5A);
    encodeLinkHeader(out.data(), header);
    return out;
}

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// One connection: the library's end and the driver's, as a SOCK_SEQPACKET pair, and once
// agreed the rings beside it (the driver's made, the library's attached from duplicates).
class LinkPortTest : public ::testing::Test {
protected:
    // SOCK_SEQPACKET keeps record boundaries, which is what lets a datagram of no bytes exist
    // beside the end of the connection. Some tests call this again after TearDown to get a fresh
    // connection.
    void SetUp() override {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        librarySocket = pair[0];
        driverSocket = pair[1];
        sizeLinkBuffers(librarySocket);
        sizeLinkBuffers(driverSocket);
    }
    void TearDown() override {
        if (raw != nullptr) munmap(raw, region::bytes(LINK_RING_MIN_BYTES));
        libraryRings.reset();
        driverRings.reset();
        // A test that closes the library's end early sets it to -1, so that the number is not
        // closed a second time here.
        if (librarySocket >= 0) close(librarySocket);
        close(driverSocket);
    }
    // Call it inside ASSERT_NO_FATAL_FAILURE: a failed ASSERT here returns from this function
    // alone, and the test would otherwise go on without rings.
    void useRings() {
        driverRings.reset(RingLink::create(LINK_RING_MIN_BYTES));
        ASSERT_NE(driverRings, nullptr);
        int fds[LINK_FD_COUNT];
        for (int i = 0; i < LINK_FD_COUNT; ++i) fds[i] = fcntl(driverRings->fds()[i], F_DUPFD_CLOEXEC, 0);
        libraryRings.reset(RingLink::attach(fds, LINK_RING_MIN_BYTES));
        ASSERT_NE(libraryRings, nullptr);
        // A further shared mapping of the same region, so the test can read the flags the two ends
        // set and overwrite a ring position as a misbehaving peer would.
        void* map = mmap(nullptr, region::bytes(LINK_RING_MIN_BYTES), PROT_READ | PROT_WRITE, MAP_SHARED,
                         driverRings->fds()[LINK_FD_REGION], 0);
        ASSERT_NE(map, MAP_FAILED);
        raw = static_cast<unsigned char*>(map);
    }
    // Until useRings has run the ring pointer is null and the port works on the socket alone. Each
    // call makes a new port that borrows the socket and the rings, so a test that reads a count
    // kept in the port must hold on to one object.
    LinkPort library() { return LinkPort(librarySocket, libraryRings.get()); }
    LinkPort driver() { return LinkPort(driverSocket, driverRings.get()); }
    // Atomic because another thread may be changing the word while the test polls it.
    uint32_t flag(size_t at) const { return __atomic_load_n(reinterpret_cast<uint32_t*>(raw + at), __ATOMIC_SEQ_CST); }

    // The next datagram the driver's end receives within `wait`, or nothing.
    LinkIo receiveAtDriver(Bytes* into, LinkWait wait = 5000ms) {
        into->assign(LINK_MAX_DATAGRAM, 0);
        size_t length = 0;
        const LinkIo got = driver().receive(into->data(), into->size(), &length, wait);
        into->resize(got == LinkIo::Done ? length : 0);
        return got;
    }

    int librarySocket = -1, driverSocket = -1;
    std::unique_ptr<RingLink> driverRings, libraryRings;
    unsigned char* raw = nullptr;
};

TEST_F(LinkPortTest, AnEmptyDatagramIsNotTheEndEvenWhenThePeerHasGoneSince) {
    const Bytes read = datagram(LinkHeader{OP_READ, 3, 0, 100});
    ASSERT_EQ(send(librarySocket, "", 0, 0), 0);
    ASSERT_EQ(send(librarySocket, read.data(), read.size(), 0), ssize_t(read.size()));
    ASSERT_EQ(send(librarySocket, "", 0, 0), 0);
    // An empty datagram is first in the queue here, so a probe that took a zero-byte read for the
    // end would answer wrongly.
    EXPECT_FALSE(peerHungUp(driverSocket));
    close(librarySocket);
    librarySocket = -1;
    EXPECT_TRUE(peerHungUp(driverSocket));

    // The first 0 is a datagram: what came after it is still there.
    Bytes got;
    ASSERT_EQ(receiveAtDriver(&got), LinkIo::Done);
    EXPECT_TRUE(got.empty());
    ASSERT_EQ(receiveAtDriver(&got), LinkIo::Done);
    EXPECT_EQ(got, read);
    // The last one cannot be told from the end, and nothing is lost by taking it for the end.
    EXPECT_EQ(receiveAtDriver(&got), LinkIo::Ended);
    EXPECT_EQ(receiveAtDriver(&got), LinkIo::Ended);
    // Writing to a socket whose peer is closed raises SIGPIPE by default, which would kill the
    // test process before any result came back.
    EXPECT_EQ(driver().send(LinkHeader{OP_COMPLETE, 3, 0, 0}, nullptr, 0, LINK_FOREVER), LinkIo::Ended) << "no SIGPIPE either";
}

TEST_F(LinkPortTest, OnTheSocketReceivingCutsToTheBufferAndKeepsOrClosesPassedDescriptors) {
    Bytes got;
    EXPECT_EQ(receiveAtDriver(&got, LINK_NOW), LinkIo::Again);
    EXPECT_EQ(receiveAtDriver(&got, 20ms), LinkIo::Again);

    // Longer than the buffer: the whole length is told, only the buffer is filled.
    const Bytes write = datagram(LinkHeader{OP_WRITE, 4, 0, 300}, 300);
    // The two pieces, 16 and 300 bytes, must arrive as one datagram of 316.
    ASSERT_EQ(library().sendRaw(write.data(), 16, write.data() + 16, 300, LINK_NOW), LinkIo::Done);
    unsigned char small[20];
    std::memset(small, 0xEE, sizeof small);
    size_t length = 0;
    // The port is told 16 of the 20 bytes, so small[16] is a guard: it would turn from 0xEE to
    // 0x5A if the receive wrote past the size it was given.
    ASSERT_EQ(driver().receive(small, 16, &length, LINK_NOW), LinkIo::Done);
    EXPECT_EQ(length, write.size());
    EXPECT_EQ(0, std::memcmp(small, write.data(), 16));
    EXPECT_EQ(small[16], 0xEE);

    // Descriptors are kept only for a caller that asks for them.
    for (bool wanted : {true, false}) {
        SCOPED_TRACE(wanted ? "kept" : "closed");
        int pipeEnds[2];
        // With O_NONBLOCK a read of the empty pipe tells the two states apart at once: -1 while
        // some write end is open, 0 when none is left.
        ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK), 0);
        int error = 0;
        ASSERT_TRUE(sendWithDescriptors(librarySocket, write.data(), 16, &pipeEnds[1], 1, &error));
        // With the test's own copy closed, the one that travelled in the datagram is the last
        // write end, so the pipe's state shows what the receiver did with it.
        close(pipeEnds[1]);
        std::vector<int> passed;
        ASSERT_EQ(driver().receive(small, sizeof small, &length, 5000ms, wanted ? &passed : nullptr), LinkIo::Done);
        EXPECT_EQ(length, 16u);
        char byte = 0;
        if (wanted) {
            ASSERT_EQ(passed.size(), 1u);
            EXPECT_TRUE(isOpen(passed[0]));
            EXPECT_EQ(read(pipeEnds[0], &byte, 1), -1) << "the write end is still open";
            close(passed[0]);
        }
        EXPECT_EQ(read(pipeEnds[0], &byte, 1), 0) << "the write end is closed everywhere now";
        close(pipeEnds[0]);
    }
}

TEST_F(LinkPortTest, OnTheRingsDatagramsPassBothWaysAndOnesOnTheSocketAreDropped) {
    ASSERT_NO_FATAL_FAILURE(useRings());
    Bytes got;
    EXPECT_EQ(receiveAtDriver(&got, LINK_NOW), LinkIo::Again);
    const Bytes read = datagram(LinkHeader{OP_READ, 5, 0, 64});
    // The same bytes go on the socket and into the ring, so the contents cannot show which copy
    // arrived; the drop count of 1 and the empty socket below do.
    ASSERT_EQ(send(librarySocket, read.data(), read.size(), 0), ssize_t(read.size()));
    ASSERT_EQ(library().send(LinkHeader{OP_READ, 5, 0, 64}, nullptr, 0, LINK_NOW), LinkIo::Done);
    ASSERT_EQ(library().sendRaw("", 0, nullptr, 0, LINK_NOW), LinkIo::Done);

    // One port is kept for all the receives because droppedFromSocket is read from it afterwards.
    LinkPort port = driver();
    size_t length = 0;
    got.assign(LINK_MAX_DATAGRAM, 0);
    ASSERT_EQ(port.receive(got.data(), got.size(), &length, 5000ms), LinkIo::Done);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + long(length)), read);
    ASSERT_EQ(port.receive(got.data(), got.size(), &length, 5000ms), LinkIo::Done);
    EXPECT_EQ(length, 0u) << "an empty record comes through: judging it is the caller's";
    EXPECT_EQ(port.receive(got.data(), got.size(), &length, LINK_NOW), LinkIo::Again);
    EXPECT_EQ(port.droppedFromSocket(), 1u);
    unsigned char byte;
    EXPECT_EQ(recv(driverSocket, &byte, 1, MSG_DONTWAIT), -1) << "nothing left on the socket";

    // The reply, into the reply ring.
    const Bytes body(100, 0x33);
    ASSERT_EQ(driver().send(LinkHeader{OP_COMPLETE, 5, 0, 100}, body.data(), body.size(), LINK_NOW), LinkIo::Done);
    Bytes reply(200);
    ASSERT_EQ(library().receive(reply.data(), reply.size(), &length, LINK_NOW), LinkIo::Done);
    ASSERT_EQ(length, LINK_HEADER_SIZE + body.size());
    EXPECT_EQ(decodeLinkHeader(reply.data()).tag, 5u);
    EXPECT_EQ(Bytes(reply.begin() + LINK_HEADER_SIZE, reply.begin() + long(length)), body);
}

TEST_F(LinkPortTest, OnTheRingsTheEndComesAfterWhatWasWrittenBeforeIt) {
    ASSERT_NO_FATAL_FAILURE(useRings());
    const Bytes first = datagram(LinkHeader{OP_READ, 1, 0, 10}), second = datagram(LinkHeader{OP_READ, 2, 0, 10});
    ASSERT_EQ(library().sendRaw(first.data(), first.size(), nullptr, 0, LINK_NOW), LinkIo::Done);
    ASSERT_EQ(library().sendRaw(second.data(), second.size(), nullptr, 0, LINK_NOW), LinkIo::Done);
    // Shutdown rather than close: the peer sees the end, while the descriptor stays open for
    // TearDown to close.
    shutdown(librarySocket, SHUT_RDWR);
    Bytes got;
    ASSERT_EQ(receiveAtDriver(&got, LINK_NOW), LinkIo::Done);
    EXPECT_EQ(got, first);
    // Waiting for ever must still return the second record, although the hang-up is already
    // visible when the call starts.
    ASSERT_EQ(receiveAtDriver(&got, LINK_FOREVER), LinkIo::Done);
    EXPECT_EQ(got, second);
    EXPECT_EQ(receiveAtDriver(&got, LINK_FOREVER), LinkIo::Ended);

    // A receiver that sleeps for ever is woken by the hang-up too.
    TearDown();
    SetUp();
    ASSERT_NO_FATAL_FAILURE(useRings());
    std::atomic<int> result{-1};
    std::thread receiver([&] {
        Bytes into;
        result = int(receiveAtDriver(&into, LINK_FOREVER));
    });
    // Hanging up before the flag is set could let the receiver find the end without sleeping, and
    // the wake-up would go untested. The poll gives up after 10000 sleeps of 1 ms, about ten
    // seconds.
    for (int i = 0; i < 10000 && flag(region::DRIVER_ASLEEP) == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(flag(region::DRIVER_ASLEEP), 1u) << "the receiver did not say it sleeps";
    shutdown(librarySocket, SHUT_RDWR);
    receiver.join();
    EXPECT_EQ(result, int(LinkIo::Ended));
    // The flag has to be taken back on waking, on this path as well, or it would go on claiming a
    // sleeper.
    EXPECT_EQ(flag(region::DRIVER_ASLEEP), 0u);
}

TEST_F(LinkPortTest, ABrokenRingIsReportedAndShutsTheSocket) {
    struct Case {
        const char* what;
        size_t word;  // the position the peer makes impossible
        bool sending;
    } cases[] = {
        {"a request head past the ring", region::REQUEST_HEAD, false},
        {"a reply tail past its head", region::REPLY_TAIL, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        ASSERT_NO_FATAL_FAILURE(useRings());
        // Nothing has been written to the rings, so a position of the ring size plus 8 cannot be
        // true: as a head it claims more unread bytes than the ring holds, as a tail it claims
        // more was read than was written. The driver meets the head when receiving and the tail
        // when sending.
        __atomic_store_n(reinterpret_cast<uint64_t*>(raw + c.word), uint64_t(LINK_RING_MIN_BYTES) + 8, __ATOMIC_SEQ_CST);
        Bytes got;
        const LinkIo io = c.sending ? driver().send(LinkHeader{OP_COMPLETE, 1, 0, 0}, nullptr, 0, LINK_FOREVER)
                                    : receiveAtDriver(&got, LINK_FOREVER);
        EXPECT_EQ(io, LinkIo::Broken);
        unsigned char byte;
        // The driver's descriptor is still open, so the 0 comes from a shutdown made by the port.
        // Without one, this blocking recv would hang.
        EXPECT_EQ(recv(librarySocket, &byte, 1, 0), 0) << "the peer sees the end";
    }
}

TEST_F(LinkPortTest, AFullRingMakesASendWaitOrReturnAndOnlyTheDriverAsksToBeWoken) {
    ASSERT_NO_FATAL_FAILURE(useRings());
    // One record of this size fits the ring and a second does not until the first has been read.
    const Bytes big(150000, 0x42);
    // Too big however much room there is.
    EXPECT_EQ(driver().sendRaw(big.data(), big.size(), big.data(), LINK_MAX_DATAGRAM, LINK_FOREVER), LinkIo::TooBig);
    for (bool driverSends : {true, false}) {
        SCOPED_TRACE(driverSends ? "the driver sends" : "the library sends");
        LinkPort sender = driverSends ? driver() : library();
        LinkPort reader = driverSends ? library() : driver();
        const size_t room = driverSends ? region::DRIVER_ROOM : region::LIBRARY_ROOM;
        ASSERT_EQ(sender.sendRaw(big.data(), big.size(), nullptr, 0, LINK_NOW), LinkIo::Done);
        EXPECT_EQ(sender.sendRaw(big.data(), big.size(), nullptr, 0, LINK_NOW), LinkIo::Again);
        // The driver's failed send leaves its request to be told of room standing, even though the
        // call did not wait; the library's leaves its word at 0.
        EXPECT_EQ(flag(room), driverSends ? 1u : 0u);
        EXPECT_EQ(sender.sendRaw(big.data(), big.size(), nullptr, 0, 10ms), LinkIo::Again);

        std::atomic<int> result{-1};
        // The receive below may free the room before or after this thread finds the ring full.
        // Both orders must end in Done, so the test does not depend on timing.
        std::thread waiting([&] { result = int(sender.sendRaw(big.data(), big.size(), nullptr, 0, LINK_FOREVER)); });
        Bytes buffer(LINK_MAX_DATAGRAM);
        size_t length = 0;
        ASSERT_EQ(reader.receive(buffer.data(), buffer.size(), &length, LINK_NOW), LinkIo::Done);
        waiting.join();
        EXPECT_EQ(result, int(LinkIo::Done));
        // This takes the record the waiting thread sent and leaves the ring empty, which the
        // refill after the loop relies on.
        ASSERT_EQ(reader.receive(buffer.data(), buffer.size(), &length, LINK_NOW), LinkIo::Done);
        EXPECT_EQ(length, big.size());
    }
    // A wait for room ends when the peer goes.
    ASSERT_EQ(driver().sendRaw(big.data(), big.size(), nullptr, 0, LINK_NOW), LinkIo::Done);
    shutdown(librarySocket, SHUT_RDWR);
    EXPECT_EQ(driver().sendRaw(big.data(), big.size(), nullptr, 0, LINK_FOREVER), LinkIo::Ended);
}

}  // namespace
