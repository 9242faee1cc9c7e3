// UDP posting against the driver double.
#include <climits>
#include <string>
#include <vector>

#include "traffic/post.h"
#include "traffic_seam.h"

namespace {

using namespace zorvapi;
using zorvtest::Bytes;
using zorvtest::WriteRule;

using UdpPostTest = DeviceSeam;

// An options record: first word, optionsLength, option bytes.
Bytes optionsRecord(uint32_t flags, int32_t length, const Bytes& bytes) {
    Bytes record(8);
    zorvtest::putU32(record.data(), flags);
    zorvtest::putU32(record.data() + 4, static_cast<uint32_t>(length));
    record.insert(record.end(), bytes.begin(), bytes.end());
    return record;
}

_ZORV_UDP_OPTIONS* asOptions(Bytes& record) {
    return reinterpret_cast<_ZORV_UDP_OPTIONS*>(record.data());
}

TEST_F(UdpPostTest, DatagramLayoutOnTheWire) {
    zorvtest::Address v4 = zorvtest::ipv4Address(0x0A000001, 53);
    for (size_t i = 16; i < 28; ++i) v4[i] = 0xEE;  // beyond the 16 bytes of family 2
    std::array<unsigned char, 16> ip6{};
    for (size_t i = 0; i < 16; ++i) ip6[i] = static_cast<unsigned char>(0x20 + i);
    zorvtest::Address v6 = zorvtest::ipv6Address(ip6, 443);

    Bytes noBytes;
    Bytes zeroLength = optionsRecord(0xDEADBEEF, 0, {});
    Bytes fourBytes = optionsRecord(0x01020304, 4, {9, 8, 7, 6});
    struct Case {
        const char* name;
        const zorvtest::Address* address;
        Bytes* options;  // null: no options record
        Bytes expectedHeader;  // first 8 payload bytes and the option bytes
        size_t addressBytes;
    } cases[] = {
        {"family 2, no options", &v4, nullptr, Bytes(8, 0), 16},
        {"family 23, no options", &v6, nullptr, Bytes(8, 0), 28},
        {"options of length 0", &v4, &zeroLength, Bytes(8, 0), 16},
        {"4 option bytes", &v4, &fourBytes, fourBytes, 16},
    };
    const std::string data = "0123456789";
    uint64_t id = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UdpRecord* record = newUdp(++id);
        size_t before = writeCount();
        _ZORV_UDP_OPTIONS* options = c.options ? asOptions(*c.options) : nullptr;
        ASSERT_EQ(zorv_udpPostSend(id, c.address->data(), data.data(), 10, options), ZORV_STATUS_OK);
        ASSERT_EQ(writeCount(), before + 1);

        Bytes payload = c.expectedHeader;
        payload.insert(payload.end(), c.address->begin(), c.address->begin() + long(c.addressBytes));
        payload.resize(payload.size() + 28 - c.addressBytes, 0);
        payload.insert(payload.end(), data.begin(), data.end());
        EXPECT_EQ(rawWrites().back(), zorvtest::message(zorvtest::UDP_SEND, id, payload));
        EXPECT_EQ(writes().back().length, 46u + (c.expectedHeader.size() - 8));
        EXPECT_EQ(uint32_t(record->sendBytes), 0u);
    }
}

TEST_F(UdpPostTest, DataLimitIs131072Bytes) {
    UdpRecord* record = newUdp(7);
    zorvtest::Address address = zorvtest::ipv4Address(1, 1);
    std::string big(131073, 'u');
    driver.setWriteRule(WriteRule::acceptZero());  // keep what is queued
    EXPECT_EQ(zorv_udpPostReceive(7, address.data(), big.data(), 131073, nullptr), ZORV_STATUS_FAILED);
    EXPECT_TRUE(listEmpty(&record->receiveQueue));
    EXPECT_EQ(zorv_udpPostReceive(7, address.data(), big.data(), 131072, nullptr), ZORV_STATUS_OK);
    EXPECT_EQ(queuedLengths(&record->receiveQueue), (std::vector<uint32_t>{131072 + 36}));
    EXPECT_EQ(uint32_t(record->receiveBytes), 131072u + 36u);
    // An unknown id is reported before the size.
    EXPECT_EQ(zorv_udpPostReceive(8, address.data(), big.data(), 131073, nullptr), ZORV_STATUS_NO_SUCH_ID);
}

TEST_F(UdpPostTest, RefusedArgumentsQueueAndWriteNothing) {
    UdpRecord* record = newUdp(7);
    zorvtest::Address address = zorvtest::ipv4Address(1, 1);
    Bytes negative = optionsRecord(0, -1, {});
    Bytes huge = optionsRecord(0, INT_MAX, {});  // refused before any option byte is read
    struct Case {
        const char* name;
        const unsigned char* address;
        const char* buf;
        int len;
        _ZORV_UDP_OPTIONS* options;
        _ZORV_STATUS status;
    } cases[] = {
        {"null buf, len 0", address.data(), nullptr, 0, nullptr, ZORV_STATUS_FAILED},
        {"null address", nullptr, "x", 1, nullptr, ZORV_STATUS_FAILED},
        {"negative len", address.data(), "x", -1, nullptr, ZORV_STATUS_FAILED},
        {"negative optionsLength", address.data(), "x", 1, asOptions(negative), ZORV_STATUS_FAILED},
        {"length sum past 2^31", address.data(), "x", 1, asOptions(huge), ZORV_STATUS_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zorv_udpPostSend(7, c.address, c.buf, c.len, c.options), c.status);
    }
    EXPECT_EQ(postUdpData(MSG_UDP_CAN_SEND, 7, address.data(), "x", 1, nullptr), ZORV_STATUS_FAILED);
    EXPECT_EQ(writeCount(), 0u);
    EXPECT_TRUE(listEmpty(&record->sendQueue));
    EXPECT_EQ(uint32_t(record->sendBytes), 0u);

    IdTable* table = gContext.udpTable;
    gContext.udpTable = nullptr;
    EXPECT_EQ(zorv_udpPostSend(7, address.data(), "x", 1, nullptr), ZORV_STATUS_FAILED);
    gContext.udpTable = table;
    closeDevice();
    EXPECT_EQ(zorv_udpPostSend(7, address.data(), "x", 1, nullptr), ZORV_STATUS_NOT_OPEN);
    EXPECT_EQ(writeCount(), 0u);
}

TEST_F(UdpPostTest, ReceiveInFlightHoldsFurtherDatagrams) {
    UdpRecord* record = newUdp(9);
    zorvtest::Address address = zorvtest::ipv4Address(2, 2);
    ASSERT_EQ(zorv_udpPostReceive(9, address.data(), "one", 3, nullptr), ZORV_STATUS_OK);
    EXPECT_EQ(+record->state, UdpState::receiveInFlight);
    ASSERT_EQ(zorv_udpPostReceive(9, address.data(), "two", 3, nullptr), ZORV_STATUS_OK);
    EXPECT_EQ(writeCount(), 1u);
    EXPECT_EQ(uint32_t(record->receiveBytes), 39u);
    ASSERT_EQ(zorv_udpPostSend(9, address.data(), "out", 3, nullptr), ZORV_STATUS_OK);
    EXPECT_EQ(writeCount(), 2u);
}

TEST_F(UdpPostTest, PoolExhaustionQueuesNothing) {
    UdpRecord* record = newUdp(9);
    zorvtest::Address address = zorvtest::ipv4Address(2, 2);
    zorvHostSetHeapFailure(0, 1);
    EXPECT_EQ(zorv_udpPostSend(9, address.data(), "x", 1, nullptr), ZORV_STATUS_FAILED);
    zorvHostSetHeapFailure(0, 0);
    EXPECT_TRUE(listEmpty(&record->sendQueue));
    EXPECT_EQ(writeCount(), 0u);
}

}  // namespace
