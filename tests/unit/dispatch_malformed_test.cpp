// Events that are too short for their code, or whose lengths are negative or huge, arrive in
// buffers of exactly their size: nothing may be read past the message (ASan), and an event
// that cannot be read is ignored as a whole.
#include "engine_fixture.h"

namespace {

using namespace enginetest;
using MalformedEventTest = EngineTest;

Bytes filled(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(0x11 + i);
    return b;
}

// A UDP data payload of `total` bytes whose optionsLength field says `optionsLength`.
Bytes udpPayload(size_t total, uint32_t optionsLength) {
    Bytes b = filled(total);
    if (total >= 8) zorvtest::putU32(b.data() + 4, optionsLength);
    return b;
}

TEST_F(MalformedEventTest, EventsTooShortForTheirCodeAreIgnoredAsAWhole) {
    struct Case {
        const char* what;
        uint32_t code;
        Bytes payload;
    };
    using namespace zorvtest;
    const Case cases[] = {
        {"connected, empty", TCP_CONNECTED, {}},
        {"connected, 66 bytes", TCP_CONNECTED, filled(66)},
        {"udp created, empty", UDP_CREATED, {}},
        {"udp created, 33 bytes", UDP_CREATED, filled(33)},
        {"udp receive, empty", UDP_RECEIVE, {}},
        {"udp receive, 7 bytes", UDP_RECEIVE, filled(7)},
        {"udp send, 35 bytes without options", UDP_SEND, udpPayload(35, 0)},
        {"udp receive, options past the end", UDP_RECEIVE, udpPayload(40, 5)},
        {"udp send, negative optionsLength", UDP_SEND, udpPayload(64, 0xffffffffu)},
        {"udp receive, most negative optionsLength", UDP_RECEIVE, udpPayload(64, 0x80000000u)},
        {"udp receive, huge optionsLength", UDP_RECEIVE, udpPayload(64, 0x7fffffffu)},
        {"udp send, optionsLength that wraps the sum", UDP_SEND, udpPayload(64, 0xffffffdcu)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dispatch(message(c.code, 5, c.payload));
    }
    EXPECT_TRUE(handler.calls.empty());
    EXPECT_EQ(requestCount(), 0u);
    EXPECT_EQ(findTcp(5), nullptr);
    EXPECT_EQ(findUdp(5), nullptr);
    EXPECT_EQ(zorvapi::zorv_getConnCount(), 0u);
}

TEST_F(MalformedEventTest, ExactMinimumSizesAreAccepted) {
    using namespace zorvtest;
    dispatch(message(TCP_CONNECTED, 1, filled(67)));
    dispatch(message(UDP_CREATED, 2, filled(34)));
    dispatch(message(UDP_RECEIVE, 3, udpPayload(36, 0)));
    dispatch(message(UDP_SEND, 4, udpPayload(36 + 9, 9)));
    ASSERT_EQ(handler.names(), (std::vector<std::string>{"TcpConnected", "UdpCreated", "UdpReceive", "UdpSend"}));
    EXPECT_EQ(handler.calls[2].length, 0);
    EXPECT_EQ(handler.calls[3].length, 0);
    EXPECT_EQ(handler.calls[3].optionsHeader.size(), 17u);
    EXPECT_NE(findTcp(1), nullptr);
    EXPECT_NE(findUdp(4), nullptr);
}

// Closed events still end their record: the handler reads a zero-padded copy of the short
// payload instead of the bytes after the message.
TEST_F(MalformedEventTest, ShortClosedEventsAreReportedWithAZeroPaddedRecord) {
    connect(6);
    createUdp(7);
    dispatch(zorvtest::message(zorvtest::TCP_CLOSED, 6, {1, 2, 3}));
    dispatch(zorvtest::message(zorvtest::UDP_CLOSED, 7, {}));
    EXPECT_EQ(findTcp(6), nullptr);
    EXPECT_EQ(findUdp(7), nullptr);
    ASSERT_EQ(handler.names(), (std::vector<std::string>{"TcpClosed", "UdpClosed"}));
    Bytes tcp(67, 0);
    tcp[0] = 1, tcp[1] = 2, tcp[2] = 3;
    EXPECT_EQ(handler.calls[0].bytes, tcp);
    EXPECT_EQ(handler.calls[1].bytes, Bytes(34, 0));
}

// Every event code with payloads from empty to past the largest record, on known and unknown
// ids: whatever is handled, nothing reads outside the message.
TEST_F(MalformedEventTest, EveryCodeWithEveryShortLengthStaysInsideTheMessage) {
    connect(1);
    createUdp(1);
    const uint32_t codes[] = {0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, 19, 20};
    const size_t lengths[] = {0, 1, 4, 7, 8, 12, 33, 34, 35, 36, 37, 66, 67, 68};
    for (uint32_t code : codes) {
        for (size_t length : lengths) {
            for (uint64_t id : {1ull, 2ull}) {
                SCOPED_TRACE(testing::Message() << "code " << code << " length " << length << " id " << id);
                dispatch(zorvtest::message(code, id, udpPayload(length, uint32_t(length) / 2)));
                for (const Call& c : handler.calls) {
                    // Data events hand exactly the bytes the message carries.
                    if (c.what == "TcpReceive" || c.what == "TcpSend") {
                        EXPECT_EQ(c.bytes.size(), length);
                    }
                    if (c.what == "UdpReceive" || c.what == "UdpSend") {
                        EXPECT_EQ(c.bytes.size() + 36 + length / 2, length);
                    }
                }
                handler.calls.clear();
            }
        }
    }
}

}  // namespace
