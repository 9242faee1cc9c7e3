// $ZORV_LINK_SHARED_RINGS, read when the library loads: an open asks the driver for the shared
// rings unless it is 0, and a driver that offers them anyway to an open that did not ask
// leaves the handle unusable rather than on two transports. $ZORV_LINK_POSTED_WRITES=0 leaves
// posted writes out of the OPEN, and a driver that takes them anyway does not get them.
// tests/CMakeLists.txt runs this suite again with each setting at 0.
#if defined(_WIN32)
#include <gtest/gtest.h>

TEST(LinkSetting, RunsOnlyAgainstTheLinuxStandIn) { GTEST_SKIP() << "the device link is the Linux stand-in's"; }
#else
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <thread>

#include "device_path_linux.h"
#include "host_root.h"
#include "link_end_linux.h"
#include "wire.h"
#include "link/transport.h"
#include "platform/platform.h"

namespace {

using namespace zorvlink;
using zorvtest::LinkEnd;

bool settingIsOn(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr || std::strcmp(value, "0") != 0;
}
bool settingAllowsRings() { return settingIsOn("ZORV_LINK_SHARED_RINGS"); }
bool settingAllowsPostedWrites() { return settingIsOn("ZORV_LINK_POSTED_WRITES"); }

// The driver's end of one open: what the OPEN asked for, the transport its answer agreed on,
// and one write answered on it.
struct OneOpen {
    bool asked = false;
    LinkEnd::Transport transport = LinkEnd::Transport::Socket;
    bool writeSeen = false;
};

OneOpen serveOneOpen(int listening, bool forceOffer) {
    OneOpen seen;
    LinkEnd link(accept4(listening, nullptr, nullptr, SOCK_CLOEXEC));
    zorvtest::Bytes datagram;
    if (link.receive(&datagram, std::chrono::seconds(10)) != LinkEnd::Received::Datagram) return seen;
    seen.asked = LinkEnd::asksForRings(datagram);
    if (forceOffer && !seen.asked) {
        // A driver that offers what was not asked for: its answer carries the rings regardless.
        RingLink* rings = RingLink::create();
        if (rings == nullptr) return seen;
        int error = 0;
        sendRingOffer(link.socket(), 0, rings->ringBytes(), rings->fds(), LINK_FD_COUNT, &error);
        delete rings;
        link.receive(&datagram, std::chrono::seconds(10));  // the library hangs up
        return seen;
    }
    link.answerOpen(datagram, 0, true);
    seen.transport = link.transport();
    if (link.receive(&datagram, std::chrono::seconds(10)) != LinkEnd::Received::Datagram) return seen;
    const LinkHeader header = decodeLinkHeader(datagram.data());
    seen.writeSeen = header.op == OP_WRITE;
    link.send(LinkHeader{OP_COMPLETE, header.tag, 0, header.size});
    link.receive(&datagram, std::chrono::seconds(10));  // until the handle closes
    return seen;
}

class LinkSetting : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root.ok());
        ASSERT_TRUE(root.makeFolder("devices"));
        listening = zorvtest::deviceSocket("CtrlSetting", true);
        ASSERT_GE(listening, 0);
    }
    void TearDown() override {
        if (listening >= 0) close(listening);
    }
    HANDLE open() {
        return CreateFileA("\\\\.\\CtrlSetting", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }

    zorvtest::TempHostRoot root;
    int listening = -1;
};

TEST_F(LinkSetting, AnOpenAsksForTheRingsUnlessTheSettingIsZero) {
    OneOpen seen;
    std::thread driver([&] { seen = serveOneOpen(listening, false); });
    HANDLE device = open();
    ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
    const unsigned char message[24] = {7};
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(device, message, sizeof message, &written, nullptr)) << GetLastError();
    EXPECT_EQ(written, sizeof message);
    CloseHandle(device);
    driver.join();
    EXPECT_EQ(seen.asked, settingAllowsRings());
    EXPECT_EQ(seen.transport, settingAllowsRings() ? LinkEnd::Transport::Rings : LinkEnd::Transport::Socket);
    EXPECT_TRUE(seen.writeSeen);
}

// A driver that takes the rings says it takes posted writes too, whether or not the OPEN asked
// for them: only an OPEN that asked gets them, and its data write then goes unanswered.
TEST_F(LinkSetting, AnOpenAsksForPostedWritesWithTheRingsUnlessASettingIsZero) {
    const bool expectPosted = settingAllowsRings() && settingAllowsPostedWrites();
    const zorvtest::Bytes data = zorvtest::tcpSend(7, "hello");
    constexpr uint32_t ANSWERED_COUNT = 1;
    bool asked = false;
    uint32_t tag = 0;
    std::thread driver([&] {
        LinkEnd link(accept4(listening, nullptr, nullptr, SOCK_CLOEXEC));
        zorvtest::Bytes datagram;
        ASSERT_EQ(link.receive(&datagram, std::chrono::seconds(10)), LinkEnd::Received::Datagram);
        asked = LinkEnd::asksForPostedWrites(datagram);
        std::unique_ptr<RingLink> rings;
        if (LinkEnd::asksForRings(datagram)) {
            rings.reset(RingLink::create());
            ASSERT_NE(rings, nullptr);
            int error = 0;
            ASSERT_TRUE(sendRingOffer(link.socket(), 0, rings->ringBytes(), rings->fds(), LINK_FD_COUNT, &error,
                                      LINK_FEATURE_SHARED_RINGS | LINK_FEATURE_POSTED_WRITES));
        } else {
            ASSERT_TRUE(link.answerOpen(datagram, 0, false));
        }
        LinkPort port(link.socket(), rings.get());
        unsigned char received[LINK_MAX_DATAGRAM];
        size_t length = 0;
        ASSERT_EQ(port.receive(received, sizeof received, &length, std::chrono::seconds(10)), LinkIo::Done);
        ASSERT_GE(length, LINK_HEADER_SIZE);
        const LinkHeader header = decodeLinkHeader(received);
        EXPECT_EQ(zorvtest::Bytes(received + LINK_HEADER_SIZE, received + length), data);
        tag = header.tag;
        if (tag != LINK_POSTED_TAG) port.send(LinkHeader{OP_COMPLETE, tag, 0, ANSWERED_COUNT}, nullptr, 0, LINK_FOREVER);
        port.receive(received, sizeof received, &length, std::chrono::seconds(10));  // the library hangs up
    });
    HANDLE device = open();
    ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(device, data.data(), DWORD(data.size()), &written, nullptr)) << GetLastError();
    EXPECT_EQ(written, expectPosted ? DWORD(data.size()) : ANSWERED_COUNT);
    CloseHandle(device);
    driver.join();
    EXPECT_EQ(asked, expectPosted);
    EXPECT_EQ(tag == LINK_POSTED_TAG, expectPosted);
}

TEST_F(LinkSetting, RingsOfferedToAnOpenThatDidNotAskFailIt) {
    if (settingAllowsRings()) GTEST_SKIP() << "every open asks for the rings unless the setting is 0";
    OneOpen seen;
    std::thread driver([&] { seen = serveOneOpen(listening, true); });
    HANDLE device = open();
    EXPECT_EQ(device, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
    driver.join();
    EXPECT_FALSE(seen.asked);
}

}  // namespace
#endif
