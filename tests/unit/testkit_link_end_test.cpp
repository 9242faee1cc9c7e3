// The test kit's driver end of the device link (testkit/link_end_linux.h) against a library end
// played here from the rings' own pieces: what it offers at OPEN, and how it receives, sleeps,
// wakes, waits for room and tells the end on the shared rings.
#if defined(_WIN32)
#include <gtest/gtest.h>

TEST(LinkEnd, RunsOnlyOnLinux) { GTEST_SKIP() << "the device link is the Linux stand-in's"; }
#else
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "link_end_linux.h"
#include "wire.h"
#include "link/ring.h"

namespace {

using namespace std::chrono_literals;
using namespace zorvlink;
using zorvtest::Bytes;
using zorvtest::LinkEnd;

Bytes datagram(const LinkHeader& header, const Bytes& body = {}) {
    Bytes out(LINK_HEADER_SIZE + body.size());
    encodeLinkHeader(out.data(), header);
    std::copy(body.begin(), body.end(), out.begin() + LINK_HEADER_SIZE);
    return out;
}

Bytes openWithFeatures(uint32_t features) {
    Bytes body(LINK_OPEN_BODY_SIZE, 0);
    putU32(body.data(), features);
    return datagram(LinkHeader{OP_OPEN, 0, 0xC0000000u, 0}, body);
}
Bytes openDatagram(bool asksForRings) { return openWithFeatures(asksForRings ? LINK_FEATURE_SHARED_RINGS : 0); }

// One connection: the driver's end under test, and the library's end played by hand.
class LinkEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        library_ = pair[0];
        driver_ = std::make_unique<LinkEnd>(pair[1]);
    }
    void TearDown() override {
        if (view_ != nullptr) munmap(view_, region::bytes(ringBytes_));
        view_ = nullptr;
        rings_.reset();
        driver_.reset();
        if (library_ >= 0) close(library_);
        library_ = -1;
    }
    void again() {
        TearDown();
        SetUp();
    }

    // The driver answers an OPEN that asks for rings; the library end takes them, and keeps a
    // view of the region of its own to look at the driver's flags.
    void agreeOnRings(uint32_t ringBytes = LINK_RING_BYTES) {
        ASSERT_TRUE(driver_->answerOpen(openDatagram(true), 0, true, ringBytes));
        ASSERT_EQ(driver_->transport(), LinkEnd::Transport::Rings);
        unsigned char answer[64];
        int fds[LINK_FD_COUNT] = {-1, -1, -1}, received = 0;
        ASSERT_EQ(receiveWithDescriptors(library_, answer, sizeof answer, 0, fds, LINK_FD_COUNT, &received),
                  long(LINK_HEADER_SIZE + LINK_OPEN_ANSWER_SIZE));
        ASSERT_EQ(received, LINK_FD_COUNT);
        EXPECT_EQ(decodeLinkHeader(answer).status, 0u);
        EXPECT_EQ(getU32(answer + LINK_HEADER_SIZE), LINK_FEATURE_SHARED_RINGS);
        ASSERT_EQ(getU32(answer + LINK_HEADER_SIZE + 4), ringBytes);
        void* view = mmap(nullptr, region::bytes(ringBytes), PROT_READ | PROT_WRITE, MAP_SHARED, fds[LINK_FD_REGION], 0);
        ASSERT_NE(view, MAP_FAILED);
        view_ = static_cast<unsigned char*>(view);
        ringBytes_ = ringBytes;
        rings_.reset(RingLink::attach(fds, ringBytes));
        ASSERT_TRUE(rings_);
    }
    void request(const Bytes& bytes) {
        ASSERT_EQ(rings_->send(bytes.data(), bytes.size()), RingPut::Done);
    }
    uint32_t driverFlag(size_t at) const { return __atomic_load_n(reinterpret_cast<uint32_t*>(view_ + at), __ATOMIC_SEQ_CST); }
    // Waits (a real-time bound, only to synchronise) until the driver's end has said it sleeps.
    bool awaitDriverFlag(size_t at) const {
        for (int i = 0; i < 10000 && driverFlag(at) == 0; ++i) std::this_thread::sleep_for(1ms);
        return driverFlag(at) != 0;
    }
    // The next reply in the reply ring, or an empty one.
    Bytes reply() {
        Bytes out(LINK_MAX_DATAGRAM);
        uint32_t length = 0;
        if (rings_->take(out.data(), out.size(), &length) != RingNext::Ready) return {};
        out.resize(length);
        return out;
    }

    int library_ = -1;
    std::unique_ptr<LinkEnd> driver_;
    std::unique_ptr<RingLink> rings_;
    unsigned char* view_ = nullptr;
    uint32_t ringBytes_ = 0;
};

TEST_F(LinkEndTest, RingsAreOfferedOnlyInAnAllowedAnswerToAnOpenThatAsks) {
    struct Case {
        const char* what;
        bool asks;
        bool offer;
        uint32_t status;
    } cases[] = {
        {"an OPEN without the feature bit", false, true, 0},
        {"a double that declines", true, false, 0},
        {"a refusal", true, true, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        again();
        ASSERT_TRUE(driver_->answerOpen(openDatagram(c.asks), c.status, c.offer));
        EXPECT_EQ(driver_->transport(), LinkEnd::Transport::Socket);
        unsigned char answer[64];
        int fds[4], received = -1;
        EXPECT_EQ(receiveWithDescriptors(library_, answer, sizeof answer, 0, fds, 4, &received), long(LINK_HEADER_SIZE));
        EXPECT_EQ(received, 0);
        EXPECT_EQ(decodeLinkHeader(answer).status, c.status);
    }
    // An OPEN with no body at all (a library that never asks) stays on the socket too.
    again();
    EXPECT_TRUE(driver_->answerOpen(datagram(LinkHeader{OP_OPEN, 0, 0, 0}), 0, true));
    EXPECT_EQ(driver_->transport(), LinkEnd::Transport::Socket);
}

// Posted writes come only with the rings, to an OPEN that asks for both, from an end told to
// take them; such an end then tells a posted write from one it must answer.
TEST_F(LinkEndTest, PostedWritesAreTakenOnlyWithTheRingsWhenAskedAndAllowed) {
    constexpr uint32_t RINGS = LINK_FEATURE_SHARED_RINGS, POSTED = LINK_FEATURE_POSTED_WRITES;
    struct Case {
        const char* what;
        uint32_t asked;
        bool take;
        uint32_t answered;  // the features in the answer
    } cases[] = {
        {"asked for the rings alone", RINGS, true, RINGS},
        {"asked for posted writes alone", POSTED, true, 0},
        {"asked for both, not allowed", RINGS | POSTED, false, RINGS},
        {"asked for both, allowed", RINGS | POSTED, true, RINGS | POSTED},
    };
    const Bytes data = datagram(LinkHeader{OP_WRITE, 0, 0, 21}, zorvtest::tcpSend(7, "hello"));
    const Bytes control = datagram(LinkHeader{OP_WRITE, 5, 0, 16}, zorvtest::message(zorvtest::TCP_SUSPEND, 7));
    const Bytes read = datagram(LinkHeader{OP_READ, 6, 0, 16}, zorvtest::tcpSend(7, ""));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        again();
        driver_->takePostedWrites(c.take);
        ASSERT_TRUE(driver_->answerOpen(openWithFeatures(c.asked), 0, true));
        unsigned char answer[64];
        int fds[LINK_FD_COUNT], received = 0;
        const long got = receiveWithDescriptors(library_, answer, sizeof answer, 0, fds, LINK_FD_COUNT, &received);
        for (int i = 0; i < received; ++i) close(fds[i]);
        ASSERT_GE(got, long(LINK_HEADER_SIZE));
        EXPECT_EQ(got >= long(LINK_HEADER_SIZE + 4) ? getU32(answer + LINK_HEADER_SIZE) : 0u, c.answered);
        const bool posted = (c.answered & POSTED) != 0;
        EXPECT_EQ(driver_->postedWrites(), posted);
        EXPECT_EQ(driver_->isPosted(data), posted);
        EXPECT_FALSE(driver_->isPosted(control));
        EXPECT_FALSE(driver_->isPosted(read));
    }
}

TEST_F(LinkEndTest, OnTheSocketEmptyDatagramsAreDroppedAndTheHangUpComesAfterWhatWasSent) {
    ASSERT_TRUE(driver_->answerOpen(openDatagram(false), 0, true));
    unsigned char answer[64];
    ASSERT_EQ(recv(library_, answer, sizeof answer, 0), ssize_t(LINK_HEADER_SIZE));
    const Bytes read = datagram(LinkHeader{OP_READ, 7, 0, 100});
    ASSERT_EQ(send(library_, "", 0, 0), 0);
    ASSERT_EQ(send(library_, "short", 5, 0), 5);
    ASSERT_EQ(send(library_, read.data(), read.size(), 0), ssize_t(read.size()));
    shutdown(library_, SHUT_RDWR);
    Bytes got;
    ASSERT_EQ(driver_->receive(&got, 5s), LinkEnd::Received::Datagram);
    EXPECT_EQ(got, read);
    EXPECT_EQ(driver_->receive(&got, 5s), LinkEnd::Received::HungUp);
    EXPECT_FALSE(driver_->send(LinkHeader{OP_COMPLETE, 7, 0, 0}));
}

TEST_F(LinkEndTest, OnTheRingsShortRecordsAndSocketDatagramsAreDroppedAndTheHangUpComesLast) {
    agreeOnRings();
    Bytes got;
    EXPECT_EQ(driver_->receive(&got, 0ms), LinkEnd::Received::TimedOut);
    const Bytes first = datagram(LinkHeader{OP_READ, 1, 0, 100});
    const Bytes second = datagram(LinkHeader{OP_WRITE, 2, 0, 3}, Bytes{'a', 'b', 'c'});
    request(Bytes{});
    request(Bytes(15, 0x11));
    request(first);
    ASSERT_EQ(send(library_, second.data(), second.size(), 0), ssize_t(second.size())) << "the socket carries nothing now";
    request(second);
    shutdown(library_, SHUT_RDWR);
    ASSERT_EQ(driver_->receive(&got, 5s), LinkEnd::Received::Datagram);
    EXPECT_EQ(got, first);
    ASSERT_EQ(driver_->receive(&got, 5s), LinkEnd::Received::Datagram);
    EXPECT_EQ(got, second);
    EXPECT_EQ(driver_->receive(&got, 5s), LinkEnd::Received::HungUp);
}

TEST_F(LinkEndTest, ASleepingReceiverIsWokenByTheLibrarysWriteAndRepliesReachTheReplyRing) {
    agreeOnRings();
    Bytes got;
    std::atomic<int> result{-1};
    std::thread receiver([&] { result = int(driver_->receive(&got)); });
    ASSERT_TRUE(awaitDriverFlag(region::DRIVER_ASLEEP));
    const Bytes read = datagram(LinkHeader{OP_READ, 9, 0, 64});
    request(read);
    receiver.join();
    ASSERT_EQ(result, int(LinkEnd::Received::Datagram));
    EXPECT_EQ(got, read);
    EXPECT_EQ(driverFlag(region::DRIVER_ASLEEP), 0u);

    ASSERT_TRUE(driver_->send(LinkHeader{OP_COMPLETE, 9, 0, 3}, Bytes{'x', 'y', 'z'}));
    EXPECT_EQ(reply(), datagram(LinkHeader{OP_COMPLETE, 9, 0, 3}, Bytes{'x', 'y', 'z'}));
    EXPECT_TRUE(driver_->sendRaw("", 0)) << "a hostile driver may write an empty record";
    uint32_t length = 99;
    EXPECT_EQ(rings_->in().next(&length), RingNext::Ready);
    EXPECT_EQ(length, 0u);
}

TEST_F(LinkEndTest, ASendThatDoesNotFitWaitsForTheLibraryToMakeRoom) {
    agreeOnRings(LINK_RING_MIN_BYTES);
    const Bytes body(150000, 0x42);
    ASSERT_TRUE(driver_->send(LinkHeader{OP_COMPLETE, 1, 0, uint32_t(body.size())}, body));
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        EXPECT_TRUE(driver_->send(LinkHeader{OP_COMPLETE, 2, 0, uint32_t(body.size())}, body));
        sent = true;
    });
    ASSERT_TRUE(awaitDriverFlag(region::DRIVER_ROOM));
    EXPECT_FALSE(sent);
    EXPECT_EQ(decodeLinkHeader(reply().data()).tag, 1u);
    sender.join();
    const Bytes second = reply();
    ASSERT_EQ(second.size(), LINK_HEADER_SIZE + body.size());
    EXPECT_EQ(decodeLinkHeader(second.data()).tag, 2u);
    EXPECT_EQ(Bytes(second.begin() + LINK_HEADER_SIZE, second.end()), body);
    EXPECT_FALSE(driver_->send(LinkHeader{OP_COMPLETE, 3, 0, 0}, Bytes(LINK_MAX_DATAGRAM, 0)))
        << "larger than the link carries";
}

TEST_F(LinkEndTest, AnImpossibleRequestRingOrAHangUpEndsTheConnection) {
    agreeOnRings();
    // The library's head claims more than the ring holds.
    __atomic_store_n(reinterpret_cast<uint64_t*>(view_ + region::REQUEST_HEAD), uint64_t(ringBytes_) + 8,
                     __ATOMIC_SEQ_CST);
    Bytes got;
    EXPECT_EQ(driver_->receive(&got, 5s), LinkEnd::Received::HungUp);
    EXPECT_TRUE(driver_->hungUp());
    unsigned char byte;
    EXPECT_EQ(recv(library_, &byte, 1, 0), 0) << "the library sees the end";

    // hangUp from another thread ends a receive that sleeps for ever.
    again();
    agreeOnRings();
    std::thread receiver([&] { EXPECT_EQ(driver_->receive(&got), LinkEnd::Received::HungUp); });
    ASSERT_TRUE(awaitDriverFlag(region::DRIVER_ASLEEP));
    driver_->hangUp();
    receiver.join();
}

}  // namespace
#endif  // _WIN32
