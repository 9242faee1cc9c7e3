// The stand-in's end of the device link against a peer that the test plays datagram by
// datagram: what a well-behaved driver double never sends (empty datagrams) and never does
// (stop answering, stop altogether).
#if defined(_WIN32)
#include <gtest/gtest.h>

TEST(DeviceLinkPeer, RunsOnlyAgainstTheLinuxStandIn) { GTEST_SKIP() << "the device link is the Linux stand-in's"; }
#else
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "host_root.h"
#include "null_handler.h"
#include "platform/linux/device_link.h"
#include "platform/platform.h"
#include "platform/testhooks.h"
#include "zorvapi.h"

namespace {

using namespace std::chrono_literals;
using namespace zorvlink;

// The driver's end, played by hand: a listening socket at <root>/devices/<name> and the one
// connection accepted on it.
class LinkPeer {
public:
    LinkPeer(const std::string& root, const std::string& name) {
        mkdir((root + "/devices").c_str(), 0700);
        std::string path = root + "/devices/" + name;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, path.c_str(), path.size() + 1);
        listen_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listen_, 4) != 0) {
            close(listen_);
            listen_ = -1;
        }
    }
    ~LinkPeer() {
        if (connection_ >= 0) close(connection_);
        if (listen_ >= 0) close(listen_);
    }
    bool listening() const { return listen_ >= 0; }

    bool accept() {
        connection_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        return connection_ >= 0;
    }
    // The next datagram's header; op 0 when the connection ended.
    LinkHeader receive() {
        unsigned char bytes[LINK_HEADER_SIZE + 64];
        ssize_t got = recv(connection_, bytes, sizeof bytes, 0);
        return got >= ssize_t(LINK_HEADER_SIZE) ? decodeLinkHeader(bytes) : LinkHeader{};
    }
    bool send(uint32_t op, uint32_t tag, uint32_t status, uint32_t size, const void* body = nullptr,
              size_t length = 0) {
        unsigned char bytes[LINK_HEADER_SIZE + 64];
        encodeLinkHeader(bytes, LinkHeader{op, tag, status, size});
        if (length > 0) memcpy(bytes + LINK_HEADER_SIZE, body, length);
        return ::send(connection_, bytes, LINK_HEADER_SIZE + length, MSG_NOSIGNAL) == ssize_t(LINK_HEADER_SIZE + length);
    }
    bool sendEmpty() { return ::send(connection_, "", 0, MSG_NOSIGNAL) == 0; }
    // Accepts the library's connection and allows its OPEN.
    bool acceptOpen() { return accept() && receive().op == OP_OPEN && send(OP_COMPLETE, 0, 0, 0); }

private:
    int listen_ = -1;
    int connection_ = -1;
};

HANDLE openDevice(const char* path) {
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

class DeviceLinkPeer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.ok());
        ASSERT_TRUE(peer_.listening());
    }
    zorvtest::TempHostRoot root_;
    LinkPeer peer_{root_.path(), "CtrlPeer"};
};

TEST_F(DeviceLinkPeer, EmptyDatagramsAreDroppedAndTheConnectionLives) {
    std::thread driver([&] {
        ASSERT_TRUE(peer_.accept());
        ASSERT_EQ(peer_.receive().op, uint32_t(OP_OPEN));
        ASSERT_TRUE(peer_.sendEmpty());  // while the open waits for its answer
        ASSERT_TRUE(peer_.send(OP_COMPLETE, 0, 0, 0));
        LinkHeader read = peer_.receive();
        ASSERT_EQ(read.op, uint32_t(OP_READ));
        ASSERT_TRUE(peer_.sendEmpty());  // while the read waits for its first reply
        ASSERT_TRUE(peer_.send(OP_PENDING, read.tag, 0, 0));
        ASSERT_TRUE(peer_.sendEmpty());  // while it is outstanding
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

TEST_F(DeviceLinkPeer, CancelIoExFromAnotherThreadEndsACallStillWaitingForItsFirstReply) {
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

// A driver process that answers OPEN and then stops (SIGSTOP): the reader's read never gets a
// reply, and zorv_free still returns, after its bound on the virtual clock.
TEST_F(DeviceLinkPeer, FreeReturnsWhenTheDriverStopsAfterOpen) {
    fflush(nullptr);
    pid_t driver = fork();
    if (driver == 0) {
        if (!peer_.acceptOpen()) _exit(1);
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

}  // namespace
#endif  // _WIN32
