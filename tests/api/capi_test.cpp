// The C interface over the driver double: callbacks left null pass the data on as it came,
// every callback gets its context and its event's arguments, and C and C++ callers share one
// library state.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "driver_double.h"
#include "host_root.h"
#include "null_handler.h"
#include "zorvapi.h"
#include "zorvapi_c.h"

namespace {

using namespace zorvtest;
using namespace std::chrono_literals;

zorvapi::_ZORV_TCP_CONNECTION filteredConnection() {
    zorvapi::_ZORV_TCP_CONNECTION connection{};
    connection.filteringFlags = ZORVAPI_FILTER;
    connection.ipFamily = ZORVAPI_AF_INET;
    connection.processId = 42;
    return connection;
}

class CInterface : public ::testing::Test {
protected:
    void TearDown() override { zorvapi_free(); }
    std::vector<RecordedRequest> writes(uint32_t code) {
        std::vector<RecordedRequest> found;
        for (const RecordedRequest& r : driver_.requests())
            if (r.kind == RecordedRequest::Write && r.message.code == code) found.push_back(r);
        return found;
    }

    TempHostRoot root_;
    DriverDouble driver_{"Ctrlcapitest"};
};

TEST_F(CInterface, NullCallbacksPassEveryEventOnAsItCame) {
    zorvapi_handler none{};
    ASSERT_EQ(zorvapi_init("capitest", &none), ZORVAPI_STATUS_OK);
    zorvapi::_ZORV_TCP_CONNECT_REQUEST request{};
    request.filteringFlags = ZORVAPI_FILTER;
    request.remoteAddress[3] = 80;
    const Address v4 = ipv4Address(0x7F000001, 53);
    const Address v6 = ipv6Address({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 5353);
    driver_.queueMessages({tcpConnectRequest(3, request), tcpConnected(7, filteredConnection()), tcpSend(7, "request"),
                           tcpReceive(7, "response"), udpSend(9, v4, "out", 0x55, {1, 2, 3}),
                           udpReceive(9, v6, "in")});
    ASSERT_TRUE(driver_.waitForRequests(6, 10s));  // the answer, the address query and four posts

    const auto answers = writes(TCP_CONNECT_REQUEST);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].message.payload, Bytes(reinterpret_cast<const unsigned char*>(&request),
                                                reinterpret_cast<const unsigned char*>(&request) + sizeof request));
    ASSERT_EQ(writes(TCP_SEND).size(), 1u);
    EXPECT_EQ(writes(TCP_SEND)[0].message.text(), "request");
    ASSERT_EQ(writes(TCP_RECEIVE).size(), 1u);
    EXPECT_EQ(writes(TCP_RECEIVE)[0].message.text(), "response");
    const auto out = writes(UDP_SEND), in = writes(UDP_RECEIVE);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(out[0].message.udpData, "out");
    EXPECT_EQ(out[0].message.udpAddress, v4);
    EXPECT_EQ(out[0].message.udpFlags, 0x55u);
    EXPECT_EQ(out[0].message.udpOptions, (Bytes{1, 2, 3}));
    EXPECT_EQ(in[0].message.udpData, "in");
    EXPECT_EQ(in[0].message.udpAddress, v6);
}

// Each callback notes its name, the context it got and the id; the data ones post on.
struct Seen {
    std::mutex mutex;
    std::vector<std::string> events;
    void note(void* context, const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(context == this ? what : "wrong context: " + what);
    }
    static Seen* of(void* context) { return static_cast<Seen*>(context); }
};

zorvapi_handler noting(Seen* seen) {
    zorvapi_handler h{};
    h.context = seen;
    h.onThreadStart = [](void* c) { Seen::of(c)->note(c, "threadStart"); };
    h.onThreadEnd = [](void* c) { Seen::of(c)->note(c, "threadEnd"); };
    h.onTcpConnectRequest = [](void* c, unsigned long long id, zorvapi_connect_request* r) {
        r->filteringFlags |= ZORVAPI_BLOCK;
        Seen::of(c)->note(c, "tcpConnectRequest " + std::to_string(id));
    };
    h.onTcpConnected = [](void* c, unsigned long long id, const zorvapi_tcp_connection* t) {
        Seen::of(c)->note(c, "tcpConnected " + std::to_string(id) + " pid " + std::to_string(t->processId));
    };
    h.onTcpClosed = [](void* c, unsigned long long id, const zorvapi_tcp_connection* t) {
        Seen::of(c)->note(c, "tcpClosed " + std::to_string(id) + " pid " + std::to_string(t->processId));
    };
    h.onTcpReceive = [](void* c, unsigned long long id, const char* buf, int len) {
        Seen::of(c)->note(c, "tcpReceive " + std::to_string(id) + " " + std::string(buf, size_t(len)));
    };
    h.onTcpSend = [](void* c, unsigned long long id, const char* buf, int len) {
        Seen::of(c)->note(c, "tcpSend " + std::to_string(id) + " " + std::string(buf, size_t(len)));
    };
    h.onTcpCanReceive = [](void* c, unsigned long long id) { Seen::of(c)->note(c, "tcpCanReceive " + std::to_string(id)); };
    h.onTcpCanSend = [](void* c, unsigned long long id) { Seen::of(c)->note(c, "tcpCanSend " + std::to_string(id)); };
    h.onUdpCreated = [](void* c, unsigned long long id, const zorvapi_udp_endpoint* e) {
        Seen::of(c)->note(c, "udpCreated " + std::to_string(id) + " pid " + std::to_string(e->processId));
    };
    h.onUdpConnectRequest = [](void* c, unsigned long long id, zorvapi_connect_request*) {
        Seen::of(c)->note(c, "udpConnectRequest " + std::to_string(id));
    };
    h.onUdpClosed = [](void* c, unsigned long long id, const zorvapi_udp_endpoint*) {
        Seen::of(c)->note(c, "udpClosed " + std::to_string(id));
    };
    h.onUdpReceive = [](void* c, unsigned long long id, const unsigned char* remote, const char* buf, int len,
                        const zorvapi_udp_options* options) {
        Seen::of(c)->note(c, "udpReceive " + std::to_string(id) + " port " + std::to_string(remote[2] << 8 | remote[3]) +
                                 " " + std::string(buf, size_t(len)) + " options " +
                                 std::to_string(options->optionsLength));
    };
    h.onUdpSend = [](void* c, unsigned long long id, const unsigned char*, const char* buf, int len,
                     const zorvapi_udp_options* options) {
        Seen::of(c)->note(c, "udpSend " + std::to_string(id) + " " + std::string(buf, size_t(len)) + " flags " +
                                 std::to_string(options->flags));
    };
    h.onUdpCanReceive = [](void* c, unsigned long long id) { Seen::of(c)->note(c, "udpCanReceive " + std::to_string(id)); };
    h.onUdpCanSend = [](void* c, unsigned long long id) { Seen::of(c)->note(c, "udpCanSend " + std::to_string(id)); };
    return h;
}

TEST_F(CInterface, EachCallbackGetsItsContextAndItsEventsArguments) {
    Seen seen;
    {
        zorvapi_handler handler = noting(&seen);
        ASSERT_EQ(zorvapi_init("capitest", &handler), ZORVAPI_STATUS_OK);
    }  // the library keeps its own copy of the struct
    zorvapi::_ZORV_TCP_CONNECT_REQUEST request{};
    request.filteringFlags = ZORVAPI_FILTER;
    zorvapi::_ZORV_UDP_ENDPOINT endpoint{};
    endpoint.processId = 77;
    const Address v4 = ipv4Address(0x7F000001, 53);
    driver_.queueMessages({tcpConnectRequest(1, request), tcpConnected(2, filteredConnection()), tcpSend(2, "s"),
                           tcpReceive(2, "r"), tcpCanReceive(2), tcpCanSend(2), tcpClosed(2, filteredConnection()),
                           udpCreated(3, endpoint), udpConnectRequest(3, request), udpSend(3, v4, "o", 9),
                           udpReceive(3, v4, "i"), udpCanReceive(3), udpCanSend(3), udpClosed(3, endpoint)});
    ASSERT_TRUE(driver_.waitForRequests(3, 10s));  // the two connect answers and the address query
    const auto answers = writes(TCP_CONNECT_REQUEST);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].message.payload[0] & ZORVAPI_BLOCK) << "the C callback's answer goes back";
    zorvapi_free();
    EXPECT_EQ(seen.events, (std::vector<std::string>{
                               "threadStart", "tcpConnectRequest 1", "tcpConnected 2 pid 42", "tcpSend 2 s",
                               "tcpReceive 2 r", "tcpCanReceive 2", "tcpCanSend 2", "tcpClosed 2 pid 42",
                               "udpCreated 3 pid 77", "udpConnectRequest 3", "udpSend 3 o flags 9",
                               "udpReceive 3 port 53 i options 0", "udpCanReceive 3", "udpCanSend 3", "udpClosed 3",
                               "threadEnd"}));
}

// A null handler through either interface: the same steps (the device opened, then the
// failure), the same result, and the library closed again.
TEST_F(CInterface, ANullHandlerFailsAsItDoesForZorvInit) {
    std::vector<std::string> logged;
    auto collect = [](void* context, int, const char* message) {
        static_cast<std::vector<std::string>*>(context)->push_back(message);
    };
    zorvapi_setLogHandler(collect, &logged, ZORVAPI_LOG_DEBUG);
    EXPECT_EQ(zorvapi::zorv_init("capitest", nullptr), ZORV_STATUS_FAILED);
    const std::vector<std::string> cxx = logged;
    logged.clear();
    EXPECT_EQ(zorvapi_init("capitest", nullptr), ZORVAPI_STATUS_FAILED);
    zorvapi_setLogHandler(nullptr, nullptr, ZORVAPI_LOG_OFF);
    EXPECT_EQ(zorvapi_getConnCount(), ZORVAPI_NOT_OPEN_COUNT);
    ASSERT_FALSE(cxx.empty());
    EXPECT_NE(cxx.back().find("no handler"), std::string::npos) << cxx.back();
    EXPECT_EQ(logged, cxx);
}

TEST_F(CInterface, SharesOneLibraryStateWithTheCxxInterface) {
    Seen seen;
    zorvapi_handler handler = noting(&seen);
    EXPECT_EQ(zorvapi_init("capitest", nullptr), ZORVAPI_STATUS_FAILED);
    EXPECT_EQ(zorvapi_getConnCount(), ZORVAPI_NOT_OPEN_COUNT);
    ASSERT_EQ(zorvapi_init("capitest", &handler), ZORVAPI_STATUS_OK);
    // Open through the C interface: a C++ init (and a second C one) keeps the C handler.
    zorvtest::NullHandler other;
    EXPECT_EQ(zorvapi::zorv_init("capitest", &other), ZORV_STATUS_OK);
    EXPECT_EQ(zorvapi_init("capitest", nullptr), ZORVAPI_STATUS_OK);
    driver_.queueMessages({tcpConnected(5, filteredConnection())});
    ASSERT_TRUE(driver_.waitForRequests(1, 10s));
    EXPECT_EQ(zorvapi::zorv_getConnCount(), 1u);
    zorvapi::zorv_free();  // the one free, whichever interface opened
    EXPECT_EQ(zorvapi_getConnCount(), ZORVAPI_NOT_OPEN_COUNT);
    ASSERT_GE(seen.events.size(), 2u);
    EXPECT_EQ(seen.events[1], "tcpConnected 5 pid 42");
}

}  // namespace
