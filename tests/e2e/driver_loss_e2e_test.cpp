// The driver process dies in the middle of a transfer: the library's reader thread ends,
// zorv_free returns, the client's connection ends, and nothing waits for ever.
#include "e2e.h"

namespace {

using namespace e2e;
using namespace zorvapi;

TEST(DriverLossEndToEnd, KilledDriverEndsTheReaderAndFreeReturns) {
    RecordingFilter filter;
    TcpServer server;
    Installation installation(tcpPair(0, server.port()));
    ASSERT_EQ(zorv_init("zorvnet", &filter), ZORV_STATUS_OK);
    ASSERT_GT(installation.driverPid(), 0);
    const uint16_t listen = installation.listenPort();
    ASSERT_NE(listen, 0);

    int fd = connectTcp(listen);
    ASSERT_GE(fd, 0);
    const std::string data = pattern(1 << 20, 6);
    std::string first = exchange(fd, data.substr(0, 65536), 65536, deadlineIn(LIMIT_MS));
    ASSERT_EQ(first, data.substr(0, 65536));  // the transfer is under way

    ASSERT_TRUE(installation.stopDriver(SIGKILL));
    EXPECT_TRUE(eventually([&] { return filter.threadEnded.load(); }));
    bool ended = false;
    exchange(fd, data, data.size(), deadlineIn(LIMIT_MS));
    receiveAll(fd, deadlineIn(LIMIT_MS), &ended);
    EXPECT_TRUE(ended) << "the client's connection outlived the driver";
    close(fd);

    zorv_free();
    EXPECT_EQ(zorv_getConnCount(), 4294967293u);
    const char byte = 'x';
    EXPECT_EQ(zorv_tcpPostSend(filter.lastTcpId, &byte, 1), ZORV_STATUS_NOT_OPEN);
}

}  // namespace
