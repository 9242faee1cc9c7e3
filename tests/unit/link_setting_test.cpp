// $ZORV_LINK_SHARED_RINGS, read when the library loads: an open asks the driver for the shared
// rings unless it is 0, and a driver that offers them anyway to an open that did not ask
// leaves the handle unusable rather than on two transports. tests/CMakeLists.txt runs this
// suite a second time with the setting at 0.
#if defined(_WIN32)
#include <gtest/gtest.h>

TEST(LinkSetting, RunsOnlyAgainstTheLinuxStandIn) { GTEST_SKIP() << "the device link is the Linux stand-in's"; }
#else
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <thread>

#include "device_path_linux.h"
#include "host_root.h"
#include "link_end_linux.h"
#include "platform/platform.h"

namespace {

using namespace zorvlink;
using zorvtest::LinkEnd;

bool settingAllowsRings() {
    const char* value = std::getenv("ZORV_LINK_SHARED_RINGS");
    return value == nullptr || std::strcmp(value, "0") != 0;
}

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
