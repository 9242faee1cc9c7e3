// TCP through zorvnet and the library over real loopback sockets: bytes arrive exactly,
// half-closes carry through, a slow reader applies back-pressure, connect answers redirect
// and block, and a release in mid-transfer loses nothing.
#include <map>
#include <set>

#include "e2e.h"
#include "link_recorder.h"

namespace {

using namespace e2e;
using namespace zorvapi;

// One forwarding pair to `server`, zorvnet started by the library through zorv_init.
// It listens on a port the kernel chose.
struct Forward {
    Installation installation;
    uint16_t listen = 0;
    Forward(ZORV_EventHandler* filter, uint16_t upstream, bool sharedRings = true)
        : installation(tcpPair(0, upstream), sharedRings) {
        EXPECT_EQ(zorv_init("zorvnet", filter), ZORV_STATUS_OK);
        listen = installation.listenPort();
        EXPECT_NE(listen, 0) << "the driver's bound address";
    }
};

TEST(TcpEndToEnd, BulkDataBothWaysArrivesByteExact) {
    PassThroughFilter filter;
    TcpServer server;
    Forward forward(&filter, server.port());
    const size_t size = 2u << 20;
    const std::string data = pattern(size, 1);
    int fd = connectTcp(forward.listen);
    ASSERT_GE(fd, 0);
    std::string echoed = exchange(fd, data, size, deadlineIn(LIMIT_MS * 3));
    shutdown(fd, SHUT_WR);
    bool ended = false;
    echoed += receiveAll(fd, deadlineIn(LIMIT_MS), &ended);
    close(fd);
    EXPECT_TRUE(ended);
    ASSERT_EQ(echoed.size(), size);
    EXPECT_TRUE(echoed == data) << "the echoed bytes differ from those sent";
    EXPECT_EQ(filter.tcpConnections.load(), 1u);
    EXPECT_EQ(filter.bytesOut.load(), size);
    EXPECT_EQ(filter.bytesIn.load(), size);
}

TEST(TcpEndToEnd, ManyConnectionsAtOnceEachKeepTheirOwnBytes) {
    PassThroughFilter filter;
    TcpServer server;
    Forward forward(&filter, server.port());
    constexpr int connections = 16;
    constexpr size_t size = 128 * 1024;
    std::vector<std::thread> clients;
    std::atomic<int> exact{0};
    auto deadline = deadlineIn(LIMIT_MS * 3);
    for (int i = 0; i < connections; ++i) {
        clients.emplace_back([&, i] {
            int fd = connectTcp(forward.listen);
            if (fd < 0) return;
            const std::string data = pattern(size, uint32_t(100 + i));
            if (exchange(fd, data, size, deadline) == data) ++exact;
            close(fd);
        });
    }
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(exact.load(), connections);
    EXPECT_EQ(server.accepted(), connections);
    EXPECT_EQ(filter.tcpConnections.load(), unsigned(connections));
    EXPECT_EQ(filter.bytesOut.load(), connections * size);
}

// The client ends its side first: the upstream sees the end, still answers, then ends too.
TEST(TcpEndToEnd, ClientHalfCloseStillCarriesTheAnswer) {
    PassThroughFilter filter;
    TcpServer server([](int fd, const std::atomic<bool>&) {
        bool ended = false;
        std::string request = receiveAll(fd, deadlineIn(LIMIT_MS), &ended);
        if (ended) sendAll(fd, "got " + std::to_string(request.size()) + " bytes", deadlineIn(LIMIT_MS));
    });
    Forward forward(&filter, server.port());
    int fd = connectTcp(forward.listen);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, pattern(70000, 2), deadlineIn(LIMIT_MS)));
    shutdown(fd, SHUT_WR);
    bool ended = false;
    EXPECT_EQ(receiveAll(fd, deadlineIn(LIMIT_MS), &ended), "got 70000 bytes");
    EXPECT_TRUE(ended);
    close(fd);
}

// The upstream ends its side first: the client sees the end and can still send.
TEST(TcpEndToEnd, UpstreamHalfCloseLetsTheClientGoOnSending) {
    PassThroughFilter filter;
    std::atomic<size_t> upstreamGot{0};
    TcpServer server([&](int fd, const std::atomic<bool>&) {
        sendAll(fd, "hello", deadlineIn(LIMIT_MS));
        shutdown(fd, SHUT_WR);
        upstreamGot = receiveAll(fd, deadlineIn(LIMIT_MS)).size();
    });
    Forward forward(&filter, server.port());
    int fd = connectTcp(forward.listen);
    ASSERT_GE(fd, 0);
    bool ended = false;
    EXPECT_EQ(receiveAll(fd, deadlineIn(LIMIT_MS), &ended), "hello");
    EXPECT_TRUE(ended);
    ASSERT_TRUE(sendAll(fd, pattern(50000, 3), deadlineIn(LIMIT_MS)));
    shutdown(fd, SHUT_WR);
    EXPECT_TRUE(eventually([&] { return upstreamGot.load() == 50000; }));
    close(fd);
}

// A client that does not read makes the driver refuse the library's writes; the library
// suspends the connection, and resumes it once the client reads again. Nothing is lost.
TEST(TcpEndToEnd, SlowReaderSuspendsAndResumesWithNothingLost) {
    PassThroughFilter filter;
    const size_t size = 8u << 20;
    const std::string data = pattern(size, 4);
    TcpServer server([&](int fd, const std::atomic<bool>&) { sendAll(fd, data, deadlineIn(LIMIT_MS * 3)); });
    Installation installation("");
    std::vector<uint16_t> bound;
    ASSERT_TRUE(installation.startByHand("zorvnetreal", tcpPair(0, server.port()), &bound));
    const uint16_t listen = bound[0];
    // The flow requests the library writes, seen on the device link on their way to the driver.
    std::atomic<size_t> suspends{0}, resumes{0};
    zorvtest::LinkRecorder tap("Ctrltapped", "Ctrlzorvnetreal", installation.root() + "/tapped.trace",
                               [&](const zorvtest::TraceRecord& record) {
                                   if (record.kind != zorvtest::TraceRecord::Write || record.data.size() < 16) return;
                                   uint32_t code = zorvtest::getU32(record.data.data());
                                   suspends += code == zorvtest::TCP_SUSPEND;
                                   resumes += code == zorvtest::TCP_RESUME;
                               });
    ASSERT_EQ(zorv_init("tapped", &filter), ZORV_STATUS_OK);

    int fd = connectTcp(listen, 4096);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(eventually([&] { return suspends > 0; }));
    std::string got = receiveUpTo(fd, size, deadlineIn(LIMIT_MS * 3));
    close(fd);
    ASSERT_EQ(got.size(), size);
    EXPECT_TRUE(got == data) << "bytes were lost, duplicated or reordered";
    EXPECT_GT(resumes.load(), 0u);
    zorv_free();
}

// The connect request's answer: a changed remote address redirects, ZORV_BLOCK refuses.
class ConnectAnswer : public PassThroughFilter {
public:
    uint16_t redirectTo = 0;
    bool block = false;
    void onTcpConnectRequest(unsigned long long, _ZORV_TCP_CONNECT_REQUEST* request) override {
        if (block) request->filteringFlags |= ZORV_BLOCK;
        if (redirectTo) {
            sockaddr_in to = loopback(redirectTo);
            std::memcpy(request->remoteAddress + 2, &to.sin_port, 2);
        }
    }
};

TEST(TcpEndToEnd, ConnectRequestRedirectsOrBlocks) {
    auto named = [](const std::string& name) {
        return [name](int fd, const std::atomic<bool>&) { sendAll(fd, name, deadlineIn(LIMIT_MS)); };
    };
    TcpServer configured(named("configured")), other(named("other"));
    const struct {
        const char* name;
        bool redirect, block;
        const char* expect;
    } cases[] = {{"as asked", false, false, "configured"},
                 {"redirected", true, false, "other"},
                 {"blocked", false, true, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectAnswer filter;
        filter.redirectTo = c.redirect ? other.port() : 0;
        filter.block = c.block;
        int configuredBefore = configured.accepted(), otherBefore = other.accepted();
        Forward forward(&filter, configured.port());
        int fd = connectTcp(forward.listen);
        ASSERT_GE(fd, 0);
        bool ended = false;
        EXPECT_EQ(receiveAll(fd, deadlineIn(LIMIT_MS), &ended), c.expect);
        EXPECT_TRUE(ended);
        close(fd);
        EXPECT_EQ(configured.accepted() - configuredBefore, c.redirect || c.block ? 0 : 1);
        EXPECT_EQ(other.accepted() - otherBefore, c.redirect ? 1 : 0);
        EXPECT_EQ(filter.tcpConnections.load(), c.block ? 0u : 1u);
    }
}

// Released after its first bytes in one direction, the connection relays the rest directly:
// the filter sees only part of the stream, the peers all of it, in order.
class ReleaseAfterFirstBytes : public RecordingFilter {
public:
    bool onSend = true;  // else on the first inbound bytes
    std::atomic<bool> released{false};
    std::atomic<int> releaseStatus{1};
    void onTcpSend(unsigned long long id, const char* buf, int len) override {
        RecordingFilter::onTcpSend(id, buf, len);
        if (onSend) releaseOnce(id, len);
    }
    void onTcpReceive(unsigned long long id, const char* buf, int len) override {
        RecordingFilter::onTcpReceive(id, buf, len);
        if (!onSend) releaseOnce(id, len);
    }

private:
    void releaseOnce(unsigned long long id, int len) {
        if (len > 0 && !released.exchange(true)) releaseStatus = zorv_tcpDisableFiltering(id);
    }
};

TEST(TcpEndToEnd, ReleaseInMidTransferLosesNothing) {
    TcpServer server;
    const size_t size = 4u << 20;
    const std::string data = pattern(size, 5);
    for (bool onSend : {true, false}) {
        SCOPED_TRACE(onSend ? "released on outbound data" : "released on inbound data");
        ReleaseAfterFirstBytes filter;
        filter.onSend = onSend;
        Forward forward(&filter, server.port());
        int fd = connectTcp(forward.listen);
        ASSERT_GE(fd, 0);
        std::string echoed = exchange(fd, data, size, deadlineIn(LIMIT_MS * 3));
        close(fd);
        EXPECT_EQ(filter.releaseStatus.load(), ZORV_STATUS_OK);
        ASSERT_EQ(echoed.size(), size);
        EXPECT_TRUE(echoed == data) << "bytes were lost, duplicated or reordered";
        EXPECT_LT(filter.bytesOut.load(), size);
        EXPECT_LT(filter.bytesIn.load(), size);
        EXPECT_TRUE(eventually([] { return zorv_getConnCount() == 0; }));
    }
}

// Notes every connection and the bytes it carried through the filter, both ways.
class CountingFilter : public PassThroughFilter {
public:
    void onTcpConnected(unsigned long long id, _ZORV_TCP_CONNECTION* c) override {
        PassThroughFilter::onTcpConnected(id, c);
        std::lock_guard<std::mutex> lock(mutex_);
        bytes_[id] = 0;
    }
    void onTcpSend(unsigned long long id, const char* buf, int len) override {
        count(id, len);
        PassThroughFilter::onTcpSend(id, buf, len);
    }
    void onTcpReceive(unsigned long long id, const char* buf, int len) override {
        count(id, len);
        PassThroughFilter::onTcpReceive(id, buf, len);
    }
    std::map<unsigned long long, size_t> bytes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }

private:
    void count(unsigned long long id, int len) {
        std::lock_guard<std::mutex> lock(mutex_);
        bytes_[id] += size_t(len);
    }
    mutable std::mutex mutex_;
    std::map<unsigned long long, size_t> bytes_;
};

// Releases started on an application thread while several connections stream both ways, on
// either transport of the device link: what the driver had read before it took a suspend comes
// back to it ahead of the release, so each client gets every byte once and in order.
TEST(TcpEndToEnd, ReleasesFromAnApplicationThreadUnderLoadKeepEveryByteInOrder) {
    TcpServer server;
    constexpr int CONNECTIONS = 4;
    const size_t size = 4u << 20;
    for (bool sharedRings : {true, false}) {
        SCOPED_TRACE(sharedRings ? "shared rings" : "socket");
        CountingFilter filter;
        Forward forward(&filter, server.port(), sharedRings);
        std::vector<std::string> data, echoed(CONNECTIONS);
        std::vector<std::thread> clients;
        for (int i = 0; i < CONNECTIONS; ++i) data.push_back(pattern(size, 40 + uint32_t(i)));
        for (int i = 0; i < CONNECTIONS; ++i)
            clients.emplace_back([&, i] {
                int fd = connectTcp(forward.listen);
                if (fd < 0) return;
                echoed[i] = exchange(fd, data[i], size, deadlineIn(LIMIT_MS * 3));
                close(fd);
            });
        // Each connection is let go once some of its bytes have passed the filter, while the rest
        // still flows.
        std::set<unsigned long long> released;
        std::vector<_ZORV_STATUS> statuses;
        eventually([&] {
            for (const auto& [id, carried] : filter.bytes())
                if (carried > 256 * 1024 && released.insert(id).second) statuses.push_back(zorv_tcpDisableFiltering(id));
            return released.size() == CONNECTIONS;
        }, LIMIT_MS * 3);
        for (std::thread& client : clients) client.join();
        EXPECT_EQ(released.size(), size_t(CONNECTIONS));
        for (_ZORV_STATUS status : statuses) EXPECT_EQ(status, ZORV_STATUS_OK);
        for (int i = 0; i < CONNECTIONS; ++i) {
            ASSERT_EQ(echoed[i].size(), size) << "connection " << i;
            EXPECT_TRUE(echoed[i] == data[i]) << "connection " << i << ": bytes were lost, duplicated or reordered";
        }
        for (const auto& [id, carried] : filter.bytes()) EXPECT_LT(carried, 2 * size) << "released late";
        EXPECT_TRUE(eventually([] { return zorv_getConnCount() == 0; }));
    }
}

// Socket options reach the upstream socket when the driver knows them; others, and options
// too large, are refused.
TEST(TcpEndToEnd, SocketOptionsAreSetOrRefused) {
    RecordingFilter filter;
    TcpServer server;
    Forward forward(&filter, server.port());
    int fd = connectTcp(forward.listen);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(eventually([&] { return filter.lastTcpId.load() != 0; }));
    const unsigned long long id = filter.lastTcpId;
    const int one = 1;
    const std::string huge(1 << 20, '\1');
    EXPECT_EQ(zorv_tcpSetSockOpt(id, 1, reinterpret_cast<const char*>(&one), 4), ZORV_STATUS_OK);   // no delay
    EXPECT_EQ(zorv_tcpSetSockOpt(id, 2, reinterpret_cast<const char*>(&one), 4), ZORV_STATUS_OK);   // keep-alive
    EXPECT_NE(zorv_tcpSetSockOpt(id, 99, reinterpret_cast<const char*>(&one), 4), ZORV_STATUS_OK);
    EXPECT_NE(zorv_tcpSetSockOpt(id, 1, huge.data(), int(huge.size())), ZORV_STATUS_OK);
    // The connection still carries data afterwards.
    EXPECT_EQ(exchange(fd, "ping", 4, deadlineIn(LIMIT_MS)), "ping");
    close(fd);
}

}  // namespace
