// writeRequest and queryConnectionAddress against the driver double: the wire bytes of every
// request kind, the result table, the stop, and a driver that goes away.
#include <cstring>
#include <future>
#include <thread>

#include "channel/requests.h"
#include "channel/writer.h"
#include "channel_fixture.h"

namespace {

using namespace std::chrono_literals;
using zorvtest::Bytes;
using zorvtest::WriteRule;

// A message in a buffer of its own size, so ASan sees any read past its end.
struct Built {
    explicit Built(uint64_t size) : bytes(size) {}
    DriverMessage* message() { return reinterpret_cast<DriverMessage*>(bytes.data()); }
    Bytes bytes;
};

zorvapi::_ZORV_UDP_OPTIONS* optionsRecord(Bytes& storage, uint32_t flags, const Bytes& options) {
    storage.assign(8, 0);
    zorvtest::putU32(storage.data(), flags);
    zorvtest::putU32(storage.data() + 4, static_cast<uint32_t>(options.size()));
    storage.insert(storage.end(), options.begin(), options.end());
    return reinterpret_cast<zorvapi::_ZORV_UDP_OPTIONS*>(storage.data());
}

TEST_F(ChannelTest, EveryRequestKindGoesOutAsItsByteLayout) {
    zorvapi::_ZORV_RULE rule;
    for (size_t i = 0; i < sizeof rule; ++i) reinterpret_cast<unsigned char*>(&rule)[i] = static_cast<unsigned char>(i + 1);
    const zorvtest::Address v4 = zorvtest::ipv4Address(0x0a000001, 53);
    zorvtest::Address v4Dirty = v4;
    for (size_t i = 16; i < 28; ++i) v4Dirty[i] = 0xee;  // carries no meaning, must not go out
    std::array<unsigned char, 16> ip6{};
    ip6[15] = 1;
    const zorvtest::Address v6 = zorvtest::ipv6Address(ip6, 443);
    Bytes optionStorage;
    uint32_t value = 0x01020304;

    struct Case {
        const char* what;
        Built built;
        Bytes expected;
    };
    std::vector<Case> cases;
    auto add = [&](const char* what, uint64_t size, auto fill, Bytes expected) {
        Case c{what, Built(size), std::move(expected)};
        fill(c.built.message());
        cases.push_back(std::move(c));
    };
    add("suspend", 16, [](DriverMessage* m) { fillEmptyRequest(m, MSG_TCP_SUSPEND, 42); },
        zorvtest::message(zorvtest::TCP_SUSPEND, 42));
    add("delete rules", 16, [](DriverMessage* m) { fillEmptyRequest(m, MSG_DELETE_RULES, 0); },
        zorvtest::message(zorvtest::DELETE_RULES, 0));
    add("tcp data", tcpDataSize(5), [](DriverMessage* m) { fillTcpData(m, MSG_TCP_SEND, 7, "hello", 5); },
        zorvtest::tcpSend(7, "hello"));
    add("rule, flag set", ruleRequestSize(), [&](DriverMessage* m) { fillRuleRequest(m, &rule, 5); },
        zorvtest::message(zorvtest::ADD_RULE_1, 0, Bytes((unsigned char*)&rule, (unsigned char*)&rule + 83)));
    add("rule, flag 0", ruleRequestSize(), [&](DriverMessage* m) { fillRuleRequest(m, &rule, 0); },
        zorvtest::message(zorvtest::ADD_RULE_0, 0, Bytes((unsigned char*)&rule, (unsigned char*)&rule + 83)));
    {
        Bytes payload(27, 0);
        zorvtest::putU32(payload.data(), 0x401);
        zorvtest::putU32(payload.data() + 8, 0x200);
        zorvtest::putU32(payload.data() + 12, 0x300);
        zorvtest::putU32(payload.data() + 16, 9);
        zorvtest::putU32(payload.data() + 20, 4);
        payload.insert(payload.begin() + 24, {4, 3, 2, 1});
        add("socket option", sockOptSize(4), [&](DriverMessage* m) { fillSockOpt(m, 8, 9, &value, 4); },
            zorvtest::message(zorvtest::TCP_SET_SOCKOPT, 8, payload));
    }
    add("udp, no options, family 2", udpDataSize(nullptr, 10),
        [&](DriverMessage* m) { fillUdpData(m, MSG_UDP_SEND, 3, nullptr, v4Dirty.data(), "0123456789", 10); },
        zorvtest::udpSend(3, v4, "0123456789"));
    add("udp, 4 option bytes", udpDataSize(optionsRecord(optionStorage, 0xabcd, {1, 2, 3, 4}), 10),
        [&](DriverMessage* m) {
            fillUdpData(m, MSG_UDP_RECEIVE, 3, optionsRecord(optionStorage, 0xabcd, {1, 2, 3, 4}), v4.data(),
                        "0123456789", 10);
        },
        zorvtest::udpReceive(3, v4, "0123456789", 0xabcd, {1, 2, 3, 4}));
    add("udp, empty options record keeps its first field out", udpDataSize(optionsRecord(optionStorage, 0xabcd, {}), 1),
        [&](DriverMessage* m) {
            fillUdpData(m, MSG_UDP_SEND, 3, optionsRecord(optionStorage, 0xabcd, {}), v6.data(), "x", 1);
        },
        zorvtest::udpSend(3, v6, "x"));

    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.built.bytes, c.expected);
        EXPECT_EQ(writeRequest(c.built.message()), ZORV_STATUS_OK);
    }
    ASSERT_TRUE(driver.waitForRequests(cases.size(), 5s));
    auto requests = driver.requests();
    ASSERT_EQ(requests.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(requests[i].raw, cases[i].expected);
        EXPECT_TRUE(requests[i].message.valid);
    }
    // Sizes the driver relies on.
    EXPECT_EQ(requests[0].raw.size(), 16u);
    EXPECT_EQ(requests[3].raw.size(), 99u);
    EXPECT_EQ(requests[5].message.length, 31u);
    EXPECT_EQ(requests[5].raw.size(), 47u);
    EXPECT_EQ(requests[6].message.length, 46u);
    EXPECT_EQ(requests[7].message.length, 50u);
    EXPECT_EQ(requests[7].message.udpData, "0123456789");
}

TEST_F(ChannelTest, UdpSizeRefusesNegativeOrOversizedOptions) {
    Bytes storage;
    zorvapi::_ZORV_UDP_OPTIONS* options = optionsRecord(storage, 0, {});
    zorvtest::putU32(storage.data() + 4, 0xffffffffu);  // -1
    EXPECT_EQ(udpDataSize(options, 10), 0u);
    zorvtest::putU32(storage.data() + 4, 0x7fffffffu);
    EXPECT_EQ(udpDataSize(options, 0xffffffffu), 0u);
}

TEST_F(ChannelTest, UdpDataEventIsReadInPlaceAndShortOnesAreRefused) {
    std::array<unsigned char, 16> ip6{};
    ip6[0] = 0xfe;
    zorvtest::Address v6 = zorvtest::ipv6Address(ip6, 1);
    Bytes event = zorvtest::udpReceive(5, v6, "datagram", 1, {9, 9, 9});
    UdpDataView view = readUdpData(reinterpret_cast<DriverMessage*>(event.data()));
    ASSERT_TRUE(view.valid);
    EXPECT_EQ(memcmp(view.address, v6.data(), 28), 0);
    EXPECT_EQ(std::string(view.data, view.dataLength), "datagram");
    EXPECT_EQ(view.dataLength, zorvtest::getU32(event.data() + 12) - 3 - 36);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(view.options), event.data() + 16);

    struct Bad {
        uint32_t length;
        int32_t optionsLength;
    } bad[] = {{35, 0}, {40, 5}, {100, -1}, {100, 0x7fffffff}};
    for (const Bad& b : bad) {
        Bytes payload(b.length, 0);
        if (b.length >= 8) zorvtest::putU32(payload.data() + 4, static_cast<uint32_t>(b.optionsLength));
        Bytes message = zorvtest::message(zorvtest::UDP_SEND, 1, payload);
        EXPECT_FALSE(readUdpData(reinterpret_cast<DriverMessage*>(message.data())).valid) << b.length;
    }
}

TEST_F(ChannelTest, WriteResultFollowsTheDriversOutcome) {
    struct Case {
        const char* what;
        WriteRule rule;
        _ZORV_STATUS expected;
    } cases[] = {
        {"accepted at once", WriteRule::accept(), ZORV_STATUS_OK},
        {"accepted later", WriteRule::acceptLater(), ZORV_STATUS_OK},
        {"accepted with 1 byte", WriteRule::accept(1), ZORV_STATUS_OK},
        {"completed with 0 bytes", WriteRule::acceptZero(), ZORV_STATUS_FAILED},
        {"refused at once", WriteRule::fail(ERROR_ACCESS_DENIED), ZORV_STATUS_WRITE_ERROR},
    };
    Built request(16);
    fillEmptyRequest(request.message(), MSG_TCP_RESUME, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        driver.queueWriteRule(c.rule);
        EXPECT_EQ(writeRequest(request.message()), c.expected);
    }
    EXPECT_EQ(driver.requestCount(), 5u);
}

TEST_F(ChannelTest, WriteWithTheDeviceClosedIssuesNothingAndTakesNoWriteLock) {
    HANDLE device = gContext.deviceHandle.load();
    setDevice(INVALID_HANDLE_VALUE);
    std::promise<void> locked, done;
    std::thread holder([&] {
        AutoLock write(&gContext.writeLock);
        locked.set_value();
        done.get_future().wait();
    });
    locked.get_future().wait();
    Built request(16);
    fillEmptyRequest(request.message(), MSG_TCP_RESUME, 1);
    EXPECT_EQ(writeRequest(request.message()), ZORV_STATUS_NOT_OPEN);
    done.set_value();
    holder.join();
    setDevice(device);
    EXPECT_EQ(driver.requestCount(), 0u);
}

// Once the stop is set nothing new reaches the driver: a driver that no longer answers would
// hold the writer (and the apiLock of its caller) from zorv_free.
TEST_F(ChannelTest, StopBeforeTheCallFailsWithoutIssuingTheWrite) {
    SetEvent(gContext.stopEvent);
    Built request(16);
    fillEmptyRequest(request.message(), MSG_TCP_RESUME, 1);
    EXPECT_EQ(writeRequest(request.message()), ZORV_STATUS_FAILED);
    EXPECT_FALSE(gContext.writeInFlight.load());
    ResetEvent(gContext.stopEvent);
    EXPECT_EQ(writeRequest(request.message()), ZORV_STATUS_OK);
    EXPECT_EQ(driver.requestCount(), 1u) << "only the write made after the stop was lifted";
}

TEST_F(ChannelTest, StopWhileWaitingCancelsTheWriteAndWaitsForItsEnd) {
    driver.setWriteRule(WriteRule::pend());
    Built request(16);
    fillEmptyRequest(request.message(), MSG_TCP_RESUME, 1);
    auto result = std::async(std::launch::async, [&] { return writeRequest(request.message()); });
    ASSERT_TRUE(driver.waitForWritesPending(1, 5s));
    SetEvent(gContext.stopEvent);
    EXPECT_EQ(result.get(), ZORV_STATUS_FAILED);
    // The cancel reached the driver and was answered before writeRequest returned.
    EXPECT_EQ(driver.writesCancelled(), 1u);
    EXPECT_EQ(driver.writesPending(), 0u);
}

TEST_F(ChannelTest, AWriteTheDriverDropsMidwayFailsAndLaterWritesAreRefused) {
    driver.setWriteRule(WriteRule::pend());
    Built request(16);
    fillEmptyRequest(request.message(), MSG_TCP_RESUME, 1);
    auto result = std::async(std::launch::async, [&] { return writeRequest(request.message()); });
    ASSERT_TRUE(driver.waitForWritesPending(1, 5s));
    driver.dropConnections();
    EXPECT_EQ(result.get(), ZORV_STATUS_FAILED);
    EXPECT_EQ(writeRequest(request.message()), ZORV_STATUS_WRITE_ERROR);
}

TEST_F(ChannelTest, AddressQueryFillsExactly28BytesOrLeavesTheDestination) {
    zorvtest::AddressAnswer answer;
    answer.address = zorvtest::ipv4Address(0xc0a80001, 8080);
    driver.setAddressAnswer(answer);
    unsigned char destination[30];
    memset(destination, 0xcc, sizeof destination);
    EXPECT_EQ(queryConnectionAddress(0x1122334455667788ull, destination + 1), ZORV_STATUS_OK);
    EXPECT_EQ(destination[0], 0xcc);
    EXPECT_EQ(memcmp(destination + 1, answer.address.data(), 28), 0);
    EXPECT_EQ(destination[29], 0xcc);
    ASSERT_EQ(driver.requestCount(), 1u);
    auto request = driver.requests()[0];
    EXPECT_EQ(request.kind, zorvtest::RecordedRequest::Ioctl);
    EXPECT_EQ(request.ioctlCode, 0x220194u);
    EXPECT_EQ(request.outputSize, 44u);
    auto query = zorvtest::decodeAddressQuery(request.raw);
    EXPECT_TRUE(query.valid);
    EXPECT_EQ(query.id, 0x1122334455667788ull);

    struct Case {
        zorvtest::AddressAnswer::Mode mode;
        uint32_t error;
    } failures[] = {{zorvtest::AddressAnswer::NoBytes, 0}, {zorvtest::AddressAnswer::Fail, ERROR_NOT_FOUND}};
    for (const Case& c : failures) {
        zorvtest::AddressAnswer failing;
        failing.mode = c.mode;
        failing.error = c.error;
        driver.setAddressAnswer(failing);
        unsigned char untouched[28];
        memset(untouched, 0xab, sizeof untouched);
        EXPECT_EQ(queryConnectionAddress(1, untouched), ZORV_STATUS_FAILED);
        for (unsigned char b : untouched) ASSERT_EQ(b, 0xab);
    }
}

TEST_F(ChannelTest, AddressQueryWithTheDeviceClosedTakesNoBlock) {
    HANDLE device = gContext.deviceHandle.load();
    setDevice(INVALID_HANDLE_VALUE);
    zorvHostSetHeapFailure(0, -1);  // any block taken would have to come from the heap
    unsigned char destination[28] = {};
    EXPECT_EQ(queryConnectionAddress(1, destination), ZORV_STATUS_NOT_OPEN);
    zorvHostSetHeapFailure(0, 0);
    setDevice(device);
    EXPECT_EQ(driver.requestCount(), 0u);
}

TEST_F(ChannelTest, AddressQueryWithoutABlockFailsWithoutAsking) {
    zorvHostSetHeapFailure(0, -1);
    unsigned char destination[28] = {};
    EXPECT_EQ(queryConnectionAddress(1, destination), ZORV_STATUS_FAILED);
    zorvHostSetHeapFailure(0, 0);
    EXPECT_EQ(driver.requestCount(), 0u);
}

TEST_F(ChannelTest, AddressQueryTheDriverHoldsEndsWithTheStopAfterTheDriverLetsGo) {
    zorvtest::AddressAnswer holding;
    holding.mode = zorvtest::AddressAnswer::Pend;
    driver.setAddressAnswer(holding);
    unsigned char destination[28];
    memset(destination, 0x5a, sizeof destination);
    auto result = std::async(std::launch::async, [&] { return queryConnectionAddress(1, destination); });
    ASSERT_TRUE(driver.waitForQueriesPending(1, 5s));
    SetEvent(gContext.stopEvent);
    EXPECT_EQ(result.get(), ZORV_STATUS_FAILED);
    EXPECT_EQ(driver.queriesPending(), 0u);
    EXPECT_TRUE(driver.requests()[0].cancelled);
    for (unsigned char b : destination) ASSERT_EQ(b, 0x5a);
}

// A driver that takes posted writes: data writes report OK once they are in the request ring.
class PostedChannelTest : public ChannelTest {
protected:
    PostedChannelTest() { driver.takePostedWrites(true); }
    void SetUp() override {
#if defined(_WIN32)
        GTEST_SKIP() << "posted writes are the Linux stand-in's device link";
#endif
        ChannelTest::SetUp();
    }
};

TEST_F(PostedChannelTest, DataWritesReportOkUnansweredAndOtherWritesFollowTheDriver) {
    driver.queueWriteRule(WriteRule::fail(ERROR_ACCESS_DENIED));  // for the first answered write
    Built data(tcpDataSize(5)), resume(16);
    fillTcpData(data.message(), MSG_TCP_SEND, 7, "hello", 5);
    fillEmptyRequest(resume.message(), MSG_TCP_RESUME, 7);
    EXPECT_EQ(writeRequest(data.message()), ZORV_STATUS_OK);
    EXPECT_EQ(writeRequest(resume.message()), ZORV_STATUS_WRITE_ERROR) << "the refusal is the resume's";
    EXPECT_EQ(writeRequest(data.message()), ZORV_STATUS_OK);
    ASSERT_TRUE(driver.waitForRequests(3, 5s));
    const auto requests = driver.requests();
    const bool posted[] = {true, false, true};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(requests[i].posted, posted[i]) << i;
        EXPECT_EQ(requests[i].raw, i == 1 ? resume.bytes : data.bytes) << i;
    }
}

// A data write waiting for room in a ring the driver never drains fails when it is cancelled
// (as zorv_free cancels it once it has set the stop) and when the driver goes away; it never
// reports OK.
TEST_F(PostedChannelTest, ADataWriteWaitingForRoomFailsOnTheStopsCancelAndTheDriversEnd) {
    Built data(tcpDataSize(5));
    fillTcpData(data.message(), MSG_TCP_SEND, 7, "hello", 5);
    for (bool stop : {true, false}) {
        SCOPED_TRACE(stop ? "stop and cancel" : "driver gone");
        ASSERT_TRUE(driver.freeze());
        ASSERT_TRUE(driver.fillRequestRings());
        auto result = std::async(std::launch::async, [&] { return writeRequest(data.message()); });
        EXPECT_EQ(result.wait_for(100ms), std::future_status::timeout) << "it waits for room";
        if (stop) {
            SetEvent(gContext.stopEvent);
            // The cancel finds the write only once it is under way.
            while (result.wait_for(5ms) != std::future_status::ready) CancelIoEx(gContext.deviceHandle.load(), nullptr);
        } else {
            driver.dropConnections();
        }
        EXPECT_EQ(result.get(), ZORV_STATUS_WRITE_ERROR);
        if (stop) {
            ResetEvent(gContext.stopEvent);
            driver.dropConnections();
        }
        EXPECT_EQ(writeRequest(data.message()), ZORV_STATUS_WRITE_ERROR) << "the connection is gone";
        // A fresh device for the next round.
        HANDLE gone = gContext.deviceHandle.load();
        HANDLE device = CreateFileA("\\\\.\\CtrlChannel", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        setDevice(device);
        CloseHandle(gone);
    }
}

}  // namespace
