// The stand-in's end of the device link against a peer that the test plays datagram by
// datagram, on the socket and on the shared rings: what a well-behaved driver double never
// sends (short datagrams, completions out of order, offers and rings that break the rules) and
// never does (stop answering, stop altogether).
#if defined(_WIN32)
#include <gtest/gtest.h>

TEST(DeviceLinkPeer, RunsOnlyAgainstTheLinuxStandIn) { GTEST_SKIP() << "the device link is the Linux stand-in's"; }
#else
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "device_path_linux.h"
#include "host_root.h"
#include "link_end_linux.h"
#include "wire.h"
#include "null_handler.h"
#include "link/datagram.h"
#include "link/ring.h"
#include "platform/platform.h"
#include "platform/testhooks.h"
#include "zorvapi.h"

namespace {

using namespace std::chrono_literals;
using namespace zorvlink;
using zorvtest::Bytes;
using zorvtest::LinkEnd;

// The driver's end, played by hand: a listening socket at <root>/devices/<name> and the one
// connection accepted on it, on the socket or (when it offers them) on the shared rings.
class LinkPeer {
public:
    // `takePosted`: the rings come with posted writes when the OPEN asks for them.
    LinkPeer(const std::string& name, bool offerRings, bool takePosted = false,
             uint32_t ringBytes = LINK_RING_BYTES)
        : offerRings_(offerRings), takePosted_(takePosted), ringBytes_(ringBytes) {
        listen_ = zorvtest::deviceSocket(name, true);
    }
    ~LinkPeer() {
        link_.reset();
        if (listen_ >= 0) close(listen_);
    }
    bool listening() const { return listen_ >= 0; }

    bool accept() {
        link_ = std::make_unique<LinkEnd>(::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC));
        return !link_->hungUp();
    }
    // The next datagram's header; op 0 when the connection ended. `body`, when given, gets the
    // rest.
    LinkHeader receive(Bytes* body = nullptr) {
        Bytes datagram;
        if (link_->receive(&datagram) != LinkEnd::Received::Datagram) return LinkHeader{};
        if (body != nullptr) body->assign(datagram.begin() + LINK_HEADER_SIZE, datagram.end());
        last_ = datagram;
        return decodeLinkHeader(datagram.data());
    }
    bool send(uint32_t op, uint32_t tag, uint32_t status, uint32_t size, const void* body = nullptr,
              size_t length = 0) {
        return link_->send(LinkHeader{op, tag, status, size}, body, length);
    }
    // The whole of the datagram receive() returned last.
    const Bytes& receiveLast() const { return last_; }
    // Allows the OPEN just received, with the rings when this peer offers them.
    bool allowOpen() {
        link_->takePostedWrites(takePosted_);
        return link_->answerOpen(last_, 0, offerRings_, ringBytes_);
    }
    // Accepts the library's connection and allows its OPEN.
    bool acceptOpen() { return accept() && receive().op == OP_OPEN && allowOpen(); }
    LinkEnd& link() { return *link_; }
    // Closes the accepted connection.
    void drop() { link_.reset(); }

private:
    bool offerRings_;
    bool takePosted_;
    uint32_t ringBytes_;
    int listen_ = -1;
    std::unique_ptr<LinkEnd> link_;
    Bytes last_;
};

HANDLE openDevice(const char* path) {
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

// Each test runs on both transports: the peer offers the shared rings or declines them.
class DeviceLinkPeer : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.ok());
        ASSERT_TRUE(peer_.listening());
    }
    bool rings() const { return GetParam(); }
    zorvtest::TempHostRoot root_;
    LinkPeer peer_{"CtrlPeer", GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Transports, DeviceLinkPeer, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Rings" : "Socket"; });

// Datagrams too short to be one (on the socket an empty one, on the rings a record under 16
// bytes) are dropped wherever they come, and the connection goes on.
TEST_P(DeviceLinkPeer, ShortDatagramsAreDroppedAndTheConnectionLives) {
    std::thread driver([&] {
        ASSERT_TRUE(peer_.accept());
        ASSERT_EQ(peer_.receive().op, uint32_t(OP_OPEN));
        ASSERT_EQ(::send(peer_.link().socket(), "", 0, MSG_NOSIGNAL), 0);  // while the open waits for its answer
        ASSERT_TRUE(peer_.allowOpen());
        ASSERT_EQ(peer_.link().transport() == LinkEnd::Transport::Rings, rings());
        auto sendShort = [&] { return peer_.link().sendRaw("", 0) && peer_.link().sendRaw("fifteen bytes..", 15); };
        LinkHeader read = peer_.receive();
        ASSERT_EQ(read.op, uint32_t(OP_READ));
        ASSERT_TRUE(sendShort());  // while the read waits for its first reply
        ASSERT_TRUE(peer_.send(OP_PENDING, read.tag, 0, 0));
        ASSERT_TRUE(sendShort());  // while it is outstanding
        ASSERT_TRUE(peer_.send(OP_COMPLETE, read.tag, 0, 3, "abc", 3));
        LinkHeader write = peer_.receive();
        ASSERT_EQ(write.op, uint32_t(OP_WRITE));
        ASSERT_TRUE(peer_.send(OP_COMPLETE, write.tag, 0, write.size));
    });
    HANDLE device = openDevice("\\\\.\\CtrlPeer");
    ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED read{};
    read.hEvent = event;
    char buffer[8] = {};
    EXPECT_FALSE(ReadFile(device, buffer, sizeof buffer, nullptr, &read));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    DWORD count = 0;
    EXPECT_TRUE(GetOverlappedResult(device, &read, &count, TRUE)) << GetLastError();
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(std::string(buffer, count), "abc");
    OVERLAPPED write{};
    write.hEvent = event;
    EXPECT_TRUE(WriteFile(device, "xy", 2, nullptr, &write)) << "the connection still serves: " << GetLastError();
    driver.join();
    CloseHandle(event);
    CloseHandle(device);
}

TEST_P(DeviceLinkPeer, CancelIoExFromAnotherThreadEndsACallStillWaitingForItsFirstReply) {
    std::thread driver([&] {
        ASSERT_TRUE(peer_.acceptOpen());
        ASSERT_EQ(peer_.receive().op, uint32_t(OP_READ));  // and never answers
        EXPECT_EQ(peer_.receive().op, uint32_t(OP_CANCEL));
        EXPECT_EQ(peer_.receive().op, 0u) << "nothing more until the handle closes";
    });
    HANDLE device = openDevice("\\\\.\\CtrlPeer");
    ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> returned{false};
    BOOL result = TRUE;
    DWORD error = 0;
    char buffer[8];
    std::thread reader([&] {
        OVERLAPPED read{};
        read.hEvent = event;
        result = ReadFile(device, buffer, sizeof buffer, nullptr, &read);
        error = GetLastError();
        returned = true;
    });
    // Before the request is registered there is nothing to cancel yet, so keep asking until the
    // call has ended. Whenever the first CancelIoEx finds it, even before it has gone out, the
    // driver sees the READ and then its CANCEL, never the other way round.
    for (int i = 0; i < 2000 && !returned; ++i) {
        EXPECT_TRUE(CancelIoEx(device, nullptr));
        std::this_thread::sleep_for(5ms);
    }
    reader.join();
    EXPECT_FALSE(result);
    EXPECT_EQ(error, DWORD(ERROR_OPERATION_ABORTED));
    CloseHandle(device);
    driver.join();
    CloseHandle(event);
}

// Two reads answered PENDING and completed the other way round: each completion reaches its
// own request, and a body larger than the caller's buffer is cut off at the buffer's end.
TEST_P(DeviceLinkPeer, CompletionsInAnyOrderFillTheirOwnBuffersCutToTheirSize) {
    std::thread driver([&] {
        ASSERT_TRUE(peer_.acceptOpen());
        // Each call waits for its first reply before the next is made.
        LinkHeader first = peer_.receive();
        ASSERT_EQ(first.op, uint32_t(OP_READ));
        ASSERT_TRUE(peer_.send(OP_PENDING, first.tag, 0, 0));
        LinkHeader second = peer_.receive();
        ASSERT_EQ(second.op, uint32_t(OP_READ));
        ASSERT_TRUE(peer_.send(OP_PENDING, second.tag, 0, 0));
        ASSERT_TRUE(peer_.send(OP_COMPLETE, second.tag, 0, 6, "second", 6));
        ASSERT_TRUE(peer_.send(OP_COMPLETE, first.tag, 0, 20, "first, and then more", 20));
        EXPECT_EQ(peer_.receive().op, 0u);
    });
    HANDLE device = openDevice("\\\\.\\CtrlPeer");
    ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE events[2] = {CreateEventA(nullptr, TRUE, FALSE, nullptr), CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    OVERLAPPED reads[2] = {};
    char buffers[2][12];
    memset(buffers, '.', sizeof buffers);
    const DWORD sizes[2] = {5, 12};  // the first read's buffer takes 5 of its 20 bytes
    for (int i = 0; i < 2; ++i) {
        reads[i].hEvent = events[i];
        EXPECT_FALSE(ReadFile(device, buffers[i], sizes[i], nullptr, &reads[i]));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    }
    DWORD counts[2] = {};
    for (int i = 1; i >= 0; --i) EXPECT_TRUE(GetOverlappedResult(device, &reads[i], &counts[i], TRUE)) << i;
    EXPECT_EQ(counts[0], 5u);
    EXPECT_EQ(std::string(buffers[0], sizeof buffers[0]), "first.......") << "nothing past the buffer";
    EXPECT_EQ(counts[1], 6u);
    EXPECT_EQ(std::string(buffers[1], 6), "second");
    CloseHandle(device);
    driver.join();
    for (HANDLE event : events) CloseHandle(event);
}

// Offers the library cannot use end the open with ERROR_FILE_NOT_FOUND, and leave no
// descriptor or mapping of theirs behind in the library's process.
class DeviceLinkOffer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.ok());
        ASSERT_TRUE(peer_.listening());
    }
    static size_t openDescriptors() {
        size_t count = 0;
        if (DIR* folder = opendir("/proc/self/fd")) {
            while (readdir(folder) != nullptr) ++count;
            closedir(folder);
        }
        return count;
    }
    static size_t mappedMemoryFiles() {
        std::ifstream maps("/proc/self/maps");
        size_t count = 0;
        for (std::string line; std::getline(maps, line);) count += line.find("/memfd:") != std::string::npos;
        return count;
    }
    zorvtest::TempHostRoot root_;
    LinkPeer peer_{"CtrlPeer", false};
};

TEST_F(DeviceLinkOffer, AnOfferTheLibraryCannotUseFailsTheOpenAndLeavesNothingBehind) {
    constexpr uint32_t LEAST = LINK_RING_MIN_BYTES;
    struct Case {
        const char* what;
        uint32_t advertised;  // ring bytes in the answer
        size_t regionBytes;
        bool sealed;
        int descriptors;           // how many of the three go with the answer
        bool regionIsEventfd = false;
    } cases[] = {
        {"an unsealed region", LEAST, region::bytes(LEAST), false, 3},
        {"a region shorter than its rings", LEAST, region::bytes(LEAST) - 4096, true, 3},
        {"a region longer than its rings", LEAST, region::bytes(LEAST) + 4096, true, 3},
        {"rings below the least size", LEAST / 2, region::bytes(LEAST / 2), true, 3},
        {"rings above the largest size", LINK_RING_MAX_BYTES * 2, region::bytes(LINK_RING_MAX_BYTES * 2), true, 3},
        {"rings of no power of two", LEAST * 3, region::bytes(LEAST * 3), true, 3},
        {"two descriptors", LEAST, region::bytes(LEAST), true, 2},
        {"no descriptors", LEAST, region::bytes(LEAST), true, 0},
        {"an eventfd for the region", LEAST, region::bytes(LEAST), true, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t descriptorsBefore = openDescriptors(), mappingsBefore = mappedMemoryFiles();
        std::thread driver([&] {
            ASSERT_TRUE(peer_.accept());
            Bytes body;
            ASSERT_EQ(peer_.receive(&body).op, uint32_t(OP_OPEN));
            ASSERT_TRUE(LinkEnd::asksForRings(peer_.receiveLast()));
            int fds[LINK_FD_COUNT] = {
                c.regionIsEventfd ? eventfd(0, EFD_CLOEXEC) : memfd_create("hostile", MFD_CLOEXEC | MFD_ALLOW_SEALING),
                eventfd(0, EFD_CLOEXEC), eventfd(0, EFD_CLOEXEC)};
            if (!c.regionIsEventfd) {
                ASSERT_EQ(ftruncate(fds[LINK_FD_REGION], off_t(c.regionBytes)), 0);
                if (c.sealed) {
                    ASSERT_EQ(fcntl(fds[LINK_FD_REGION], F_ADD_SEALS, F_SEAL_SHRINK), 0);
                }
            }
            int error = 0;
            EXPECT_TRUE(sendRingOffer(peer_.link().socket(), 0, c.advertised, fds, c.descriptors, &error));
            for (int fd : fds) close(fd);
            EXPECT_EQ(peer_.receive().op, 0u) << "the library closes the connection";
            peer_.drop();
        });
        SetLastError(0);
        EXPECT_EQ(openDevice("\\\\.\\CtrlPeer"), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
        driver.join();
        EXPECT_EQ(openDescriptors(), descriptorsBefore);
        EXPECT_EQ(mappedMemoryFiles(), mappingsBefore);
    }
}

// A reply ring that breaks the rules ends the connection as a driver that went away does: what
// is outstanding completes with 995, later requests fail with 1167, and the driver sees the end.
TEST_F(DeviceLinkOffer, ABrokenReplyRingEndsTheConnection) {
    struct Case {
        const char* what;
        uint64_t head;         // the reply ring's head, stored behind the driver's writer
        uint32_t recordLength;  // written where the next record starts (0: left alone)
    } cases[] = {
        {"a head beyond the ring", 24 + uint64_t(LINK_RING_BYTES) + 8, 0},
        {"a head off the records' alignment", 24 + 12, 0},
        {"a record longer than the largest datagram", 24 + 32, LINK_MAX_DATAGRAM + 1},
        {"a record longer than what was written", 24 + 32, 200},
    };
    LinkPeer peer("CtrlRings", true);
    ASSERT_TRUE(peer.listening());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::thread driver([&] {
            ASSERT_TRUE(peer.acceptOpen());
            ASSERT_EQ(peer.link().transport(), LinkEnd::Transport::Rings);
            LinkHeader read = peer.receive();
            ASSERT_EQ(read.op, uint32_t(OP_READ));
            ASSERT_TRUE(peer.send(OP_PENDING, read.tag, 0, 0));  // 24 bytes of the reply ring
            const RingLink& rings = *peer.link().rings();
            const size_t bytes = region::bytes(rings.ringBytes());
            void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, rings.fds()[LINK_FD_REGION], 0);
            ASSERT_NE(mapped, MAP_FAILED);
            auto* base = static_cast<unsigned char*>(mapped);
            // Once the library has taken the PENDING, the read is outstanding.
            auto* tail = reinterpret_cast<uint64_t*>(base + region::REPLY_TAIL);
            for (int i = 0; i < 10000 && __atomic_load_n(tail, __ATOMIC_SEQ_CST) != 24; ++i)
                std::this_thread::sleep_for(1ms);
            if (c.recordLength != 0)
                putU32(base + region::CONTROL_BYTES + rings.ringBytes() + 24, c.recordLength);
            __atomic_store_n(reinterpret_cast<uint64_t*>(base + region::REPLY_HEAD), c.head, __ATOMIC_SEQ_CST);
            munmap(mapped, bytes);
            const uint64_t one = 1;
            EXPECT_EQ(write(rings.fds()[LINK_FD_WAKE_LIBRARY], &one, sizeof one), ssize_t(sizeof one));
            EXPECT_EQ(peer.receive().op, 0u) << "the library ends the connection";
            peer.drop();
        });
        HANDLE device = openDevice("\\\\.\\CtrlRings");
        ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        OVERLAPPED read{};
        read.hEvent = event;
        char buffer[16];
        EXPECT_FALSE(ReadFile(device, buffer, sizeof buffer, nullptr, &read));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
        DWORD count = 7;
        EXPECT_FALSE(GetOverlappedResult(device, &read, &count, TRUE));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
        OVERLAPPED write{};
        write.hEvent = event;
        EXPECT_FALSE(WriteFile(device, "x", 1, nullptr, &write));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_DEVICE_NOT_CONNECTED));
        driver.join();
        CloseHandle(device);
        CloseHandle(event);
    }
}

// A driver process that answers OPEN, takes the reader's first read and then stops (SIGSTOP):
// the read never gets a reply, and zorv_free still returns, after its bound on the virtual clock.
TEST_P(DeviceLinkPeer, FreeReturnsWhenTheDriverStopsAfterOpen) {
    fflush(nullptr);
    pid_t driver = fork();
    if (driver == 0) {
        if (!peer_.acceptOpen() || peer_.receive().op != OP_READ) _exit(1);
        raise(SIGSTOP);
        _exit(0);
    }
    ASSERT_GT(driver, 0);
    zorvtest::NullHandler handler;
    zorvHostSetVirtualTime(true);
    ASSERT_EQ(zorvapi::zorv_init("Peer", &handler), ZORV_STATUS_OK);
    int status = 0;
    ASSERT_EQ(waitpid(driver, &status, WUNTRACED), driver);
    ASSERT_TRUE(WIFSTOPPED(status));
    std::atomic<bool> freed{false};
    std::thread freeing([&] {
        zorvapi::zorv_free();
        freed = true;
    });
    // zorv_free waits for the reader on the clock: 5 s, then it cancels the stuck read.
    ASSERT_TRUE(zorvHostAwaitTimedWaiters(1, 10000));
    EXPECT_FALSE(freed);
    zorvHostAdvanceTime(4999);
    EXPECT_FALSE(freed) << "not before the bound";
    zorvHostAdvanceTime(1);
    freeing.join();
    EXPECT_TRUE(freed);
    EXPECT_EQ(zorvapi::zorv_getConnCount(), 4294967293u);
    zorvHostSetVirtualTime(false);
    kill(driver, SIGKILL);
    waitpid(driver, nullptr, 0);
}


// A thread that waits for a pending read's event (as the library's reader does, with its stop
// beside it) reads the link itself: the read's completion ends its wait, and so do a stop set
// by another thread, its time, a cancel and closing the handle. Another thread's request
// meanwhile gets its answer, and its call returns, while the waiting thread reads.
TEST_P(DeviceLinkPeer, AWaitForAPendingReadEndsOnItsCompletionAndOnEverythingElseItWaitsFor) {
    std::atomic<bool> completeFirst{false};
    std::thread driver([&] {
        ASSERT_TRUE(peer_.acceptOpen());
        LinkHeader first = peer_.receive();
        ASSERT_EQ(first.op, uint32_t(OP_READ));
        ASSERT_TRUE(peer_.send(OP_PENDING, first.tag, 0, 0));
        LinkHeader query = peer_.receive();
        ASSERT_EQ(query.op, uint32_t(OP_IOCTL));
        ASSERT_TRUE(peer_.send(OP_COMPLETE, query.tag, 0, 2, "ok", 2));
        while (!completeFirst) std::this_thread::yield();
        ASSERT_TRUE(peer_.send(OP_COMPLETE, first.tag, 0, 3, "abc", 3));
        LinkHeader second = peer_.receive();
        ASSERT_EQ(second.op, uint32_t(OP_READ));
        ASSERT_TRUE(peer_.send(OP_PENDING, second.tag, 0, 0));
        LinkHeader cancel = peer_.receive();
        ASSERT_EQ(cancel.op, uint32_t(OP_CANCEL));
        ASSERT_EQ(cancel.tag, second.tag);
        ASSERT_TRUE(peer_.send(OP_COMPLETE, second.tag, ERROR_OPERATION_ABORTED, 0));
        LinkHeader third = peer_.receive();
        ASSERT_EQ(third.op, uint32_t(OP_READ));
        ASSERT_TRUE(peer_.send(OP_PENDING, third.tag, 0, 0));
        EXPECT_EQ(peer_.receive().op, 0u) << "the handle closes with the read pending";
    });
    HANDLE device = openDevice("\\\\.\\CtrlPeer");
    ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE readEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE stop = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    const HANDLE waits[2] = {readEvent, stop};
    char buffer[8] = {};
    OVERLAPPED read{};
    read.hEvent = readEvent;
    auto issueRead = [&] {
        read = OVERLAPPED{};
        read.hEvent = readEvent;
        EXPECT_FALSE(ReadFile(device, buffer, sizeof buffer, nullptr, &read));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    };
    auto stillPending = [&] {
        DWORD count = 0;
        return !GetOverlappedResult(device, &read, &count, FALSE) && GetLastError() == ERROR_IO_INCOMPLETE;
    };
    // Runs `other` on a thread of its own while this one waits, without a limit, on the read
    // and the stop; the wait's result.
    auto waitWhile = [&](const std::function<void()>& other) {
        std::thread beside(other);
        const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        beside.join();
        return woke;
    };

    issueRead();
    EXPECT_EQ(WaitForMultipleObjects(2, waits, FALSE, 20), DWORD(WAIT_TIMEOUT));
    EXPECT_TRUE(stillPending());
    EXPECT_EQ(waitWhile([&] { SetEvent(stop); }), DWORD(WAIT_OBJECT_0 + 1)) << "the stop ends the wait";
    EXPECT_TRUE(stillPending());
    // A query on another thread while this one reads: it is answered, then sets the stop.
    EXPECT_EQ(waitWhile([&] {
                  HANDLE queryEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
                  OVERLAPPED query{};
                  query.hEvent = queryEvent;
                  char answer[4] = {};
                  DWORD returned = 0;
                  EXPECT_TRUE(DeviceIoControl(device, 0x220194, nullptr, 0, answer, sizeof answer, &returned, &query))
                      << GetLastError();
                  EXPECT_EQ(std::string(answer, returned), "ok");
                  CloseHandle(queryEvent);
                  SetEvent(stop);
              }),
              DWORD(WAIT_OBJECT_0 + 1));
    EXPECT_TRUE(stillPending());
    EXPECT_EQ(waitWhile([&] { completeFirst = true; }), DWORD(WAIT_OBJECT_0)) << "the read's completion";
    DWORD count = 0;
    EXPECT_TRUE(GetOverlappedResult(device, &read, &count, FALSE));
    EXPECT_EQ(std::string(buffer, count), "abc");

    issueRead();
    EXPECT_EQ(waitWhile([&] { EXPECT_TRUE(CancelIoEx(device, &read)); }), DWORD(WAIT_OBJECT_0));
    EXPECT_FALSE(GetOverlappedResult(device, &read, &count, FALSE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));

    issueRead();
    EXPECT_EQ(waitWhile([&] { CloseHandle(device); }), DWORD(WAIT_OBJECT_0)) << "closing completes the read";
    EXPECT_EQ(DWORD(read.Internal), DWORD(ERROR_OPERATION_ABORTED));
    driver.join();
    CloseHandle(readEvent);
    CloseHandle(stop);
}

// ---------------------------------------------------------------- posted writes

enum class Agreed { Socket, RingsOnly, RingsAndPosted };

// Each case against a driver on the socket, one that takes the rings alone, and one that takes
// posted writes with them.
class PostedWrites : public ::testing::TestWithParam<Agreed> {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.ok());
        ASSERT_TRUE(peer_.listening());
    }
    bool posted() const { return GetParam() == Agreed::RingsAndPosted; }
    // An overlapped write of `message`: its outcome, with the count in *count.
    BOOL write(HANDLE device, const Bytes& message, DWORD* count) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = event_;
        // Answered or posted, each completes at once here: no driver below answers PENDING.
        if (!WriteFile(device, message.data(), DWORD(message.size()), nullptr, &overlapped)) return FALSE;
        EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_OBJECT_0) << "a complete write sets its event";
        return GetOverlappedResult(device, &overlapped, count, FALSE);
    }
    void TearDown() override { CloseHandle(event_); }

    zorvtest::TempHostRoot root_;
    LinkPeer peer_{"CtrlPosted", GetParam() != Agreed::Socket, GetParam() == Agreed::RingsAndPosted};
    HANDLE event_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
};

INSTANTIATE_TEST_SUITE_P(Drivers, PostedWrites,
                         ::testing::Values(Agreed::Socket, Agreed::RingsOnly, Agreed::RingsAndPosted),
                         [](const ::testing::TestParamInfo<Agreed>& info) {
                             return info.param == Agreed::Socket      ? "Socket"
                                    : info.param == Agreed::RingsOnly ? "RingsOnly"
                                                                      : "RingsAndPosted";
                         });

// Data writes (TCP and UDP, either direction) to a driver that took posted writes complete with
// their whole count and get no answer; every other request is answered as before, in the order
// all of them were made. A reply naming a posted write's tag completes nothing. A driver that
// did not take them answers every write, and its count is the one reported.
TEST_P(PostedWrites, DataWritesCompleteOnceInTheRingAndEverythingElseIsAnswered) {
    const Bytes tcp = zorvtest::tcpSend(7, "hello");
    const Bytes udp = zorvtest::udpSend(3, zorvtest::ipv4Address(0x7f000001, 53), "datagram");
    const Bytes suspend = zorvtest::message(zorvtest::TCP_SUSPEND, 7);
    Bytes overlong = zorvtest::tcpSend(7, "hello");
    overlong.push_back('!');  // its length says one byte less: not a data write as it stands
    const Bytes* made[] = {&tcp, &udp, &suspend, &overlong, &tcp};
    const bool dataKind[] = {true, true, false, false, true};
    const uint32_t ANSWERED_COUNT = 1;  // what the driver reports for a write it answers

    std::thread driver([&] {
        ASSERT_TRUE(peer_.acceptOpen());
        ASSERT_EQ(peer_.link().postedWrites(), posted());
        for (size_t i = 0; i < 5; ++i) {
            SCOPED_TRACE(i);
            Bytes body;
            const LinkHeader header = peer_.receive(&body);
            ASSERT_EQ(header.op, uint32_t(OP_WRITE));
            EXPECT_EQ(body, *made[i]) << "in the order they were made";
            const bool unanswered = posted() && dataKind[i];
            EXPECT_EQ(peer_.link().isPosted(peer_.receiveLast()), unanswered);
            if (unanswered) {
                EXPECT_EQ(header.tag, LINK_POSTED_TAG);
                continue;
            }
            EXPECT_NE(header.tag, LINK_POSTED_TAG);
            // A stray reply for the posted tag, just before the real answer, completes nothing.
            ASSERT_TRUE(peer_.send(OP_COMPLETE, LINK_POSTED_TAG, ERROR_ACCESS_DENIED, 0));
            ASSERT_TRUE(peer_.send(OP_COMPLETE, header.tag, 0, ANSWERED_COUNT));
        }
        EXPECT_EQ(peer_.receive().op, 0u) << "nothing more until the handle closes";
    });
    HANDLE device = openDevice("\\\\.\\CtrlPosted");
    ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        DWORD count = 0;
        EXPECT_TRUE(write(device, *made[i], &count)) << GetLastError();
        EXPECT_EQ(count, posted() && dataKind[i] ? DWORD(made[i]->size()) : ANSWERED_COUNT);
    }
    CloseHandle(device);
    driver.join();
}

// A posted write that waits for room in a request ring the driver does not drain is not placed
// when it fails: cancelled (by its OVERLAPPED or every request), the handle closed, or the
// driver gone. The writes that completed before it are in the ring, in order, and after a
// cancel the connection goes on.
TEST(PostedWriteRoom, AWriteWaitingForRoomFailsUnplacedOnCancelCloseOrTheDriversEnd) {
    zorvtest::TempHostRoot root;
    ASSERT_TRUE(root.ok());
    LinkPeer peer("CtrlPostedRoom", true, true, LINK_RING_MIN_BYTES);
    ASSERT_TRUE(peer.listening());
    const Bytes big = zorvtest::tcpSend(9, std::string(65536, 'b'));
    const Bytes small = zorvtest::tcpSend(9, "after");
    constexpr size_t FIT = 3;  // of the big ones in the least ring; the next waits
    enum class End { CancelOne, CancelAll, Close, DriverGone };
    struct Case {
        const char* what;
        End end;
        DWORD error;
    } cases[] = {
        {"cancelled by its OVERLAPPED", End::CancelOne, ERROR_OPERATION_ABORTED},
        {"every request cancelled", End::CancelAll, ERROR_OPERATION_ABORTED},
        {"the handle closed", End::Close, ERROR_OPERATION_ABORTED},
        {"the driver gone", End::DriverGone, ERROR_DEVICE_NOT_CONNECTED},
    };
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> drain{false};
        std::vector<Bytes> taken;
        std::thread driver([&] {
            ASSERT_TRUE(peer.acceptOpen());
            ASSERT_TRUE(peer.link().postedWrites());
            while (!drain) std::this_thread::yield();  // not a byte off the ring until then
            Bytes body;
            while (peer.receive(&body).op == OP_WRITE) taken.push_back(body);
            peer.drop();
        });
        HANDLE device = openDevice("\\\\.\\CtrlPostedRoom");
        ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
        for (size_t i = 0; i < FIT; ++i) {
            DWORD count = 0;
            EXPECT_TRUE(WriteFile(device, big.data(), DWORD(big.size()), &count, nullptr)) << i;
            EXPECT_EQ(count, DWORD(big.size()));
        }
        std::atomic<bool> returned{false};
        BOOL result = TRUE;
        DWORD error = 0;
        OVERLAPPED waiting{};
        waiting.hEvent = event;
        std::thread writer([&] {
            result = WriteFile(device, big.data(), DWORD(big.size()), nullptr, &waiting);
            error = GetLastError();
            returned = true;
        });
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(returned) << "it waits for room";
        // A cancel finds the write only once it is under way: ask until it has ended.
        for (int i = 0; i < 2000 && !returned && (c.end == End::CancelOne || c.end == End::CancelAll); ++i) {
            EXPECT_TRUE(CancelIoEx(device, c.end == End::CancelOne ? &waiting : nullptr));
            std::this_thread::sleep_for(5ms);
        }
        if (c.end == End::Close) CloseHandle(device);
        if (c.end == End::DriverGone) peer.link().hangUp();
        writer.join();
        EXPECT_FALSE(result);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(DWORD(waiting.Internal), c.error);
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "a failed write does not set its event";
        drain = true;
        const bool goesOn = c.end == End::CancelOne || c.end == End::CancelAll;
        if (goesOn) {
            DWORD count = 0;
            EXPECT_TRUE(WriteFile(device, small.data(), DWORD(small.size()), &count, nullptr)) << GetLastError();
            EXPECT_EQ(count, DWORD(small.size()));
        }
        if (c.end != End::Close) CloseHandle(device);
        driver.join();
        std::vector<Bytes> expected;
        if (c.end != End::DriverGone) expected.assign(FIT, big);
        if (goesOn) expected.push_back(small);
        EXPECT_EQ(taken, expected) << "the failed write was never placed";
    }
    CloseHandle(event);
}

// A driver that says it takes posted writes without taking the rings gets none: they count only
// with the rings, and each write is still answered.
TEST(PostedWriteRoom, ADriverThatTakesPostedWritesWithoutTheRingsAnswersEachWrite) {
    zorvtest::TempHostRoot root;
    ASSERT_TRUE(root.ok());
    LinkPeer peer("CtrlPostedBare", false);
    ASSERT_TRUE(peer.listening());
    const Bytes tcp = zorvtest::tcpSend(7, "hello");
    std::thread driver([&] {
        ASSERT_TRUE(peer.accept());
        ASSERT_EQ(peer.receive().op, uint32_t(OP_OPEN));
        ASSERT_TRUE(LinkEnd::asksForPostedWrites(peer.receiveLast()));
        unsigned char answer[LINK_HEADER_SIZE + LINK_OPEN_ANSWER_SIZE];
        encodeLinkHeader(answer, LinkHeader{OP_COMPLETE, 0, 0, uint32_t(LINK_OPEN_ANSWER_SIZE)});
        putU32(answer + LINK_HEADER_SIZE, LINK_FEATURE_POSTED_WRITES);
        putU32(answer + LINK_HEADER_SIZE + 4, 0);
        ASSERT_TRUE(peer.link().sendRaw(answer, sizeof answer));
        Bytes body;
        const LinkHeader write = peer.receive(&body);
        ASSERT_EQ(write.op, uint32_t(OP_WRITE));
        EXPECT_EQ(body, tcp);
        EXPECT_NE(write.tag, LINK_POSTED_TAG);
        ASSERT_TRUE(peer.send(OP_COMPLETE, write.tag, 0, 2));
        EXPECT_EQ(peer.receive().op, 0u);
    });
    HANDLE device = openDevice("\\\\.\\CtrlPostedBare");
    ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD count = 0;
    EXPECT_TRUE(WriteFile(device, tcp.data(), DWORD(tcp.size()), &count, nullptr)) << GetLastError();
    EXPECT_EQ(count, 2u) << "the driver's answer, not the posted count";
    CloseHandle(device);
    driver.join();
}
}  // namespace
#endif  // _WIN32
