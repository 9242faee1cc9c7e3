// A UDP post whose request would be larger than one write to the device carries is refused
// before it is queued, on either transport of the device link, and the posts after it flow.
// A Windows driver takes a request of any size, so there the same post goes out whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver_double.h"
#include "host_root.h"
#include "recording_handler.h"
#include "zorvapi.h"

#if !defined(_WIN32)
#  include "link/datagram.h"
#endif

namespace {

using namespace zorvapi;
using namespace zorvtest;
using namespace std::chrono_literals;

// The message header, the UDP payload's options header and address slot: what a request adds
// to the option and data bytes.
constexpr size_t REQUEST_OVERHEAD = 16 + 8 + 28;

struct Options {
    explicit Options(size_t optionBytes) : record(8 + optionBytes, 0x6f) {
        putU32(record.data(), 0);
        putU32(record.data() + 4, uint32_t(optionBytes));
    }
    _ZORV_UDP_OPTIONS* get() { return reinterpret_cast<_ZORV_UDP_OPTIONS*>(record.data()); }
    Bytes record;
};

class UdpPostSize : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        driver_.offerSharedRings(GetParam());
        ASSERT_EQ(zorv_init("udpsize", &handler_), ZORV_STATUS_OK);
        _ZORV_UDP_ENDPOINT endpoint{};
        endpoint.ipFamily = 2;
        driver_.queueMessages({udpCreated(3, endpoint)});
        ASSERT_TRUE(handler_.waitFor(Callback::UdpCreated, 1));
    }
    void TearDown() override { zorv_free(); }

    // Posts `data` bytes with `optionBytes` option bytes on endpoint 3.
    _ZORV_STATUS post(size_t optionBytes, size_t data, char fill) {
        Options options(optionBytes);
        const std::string bytes(data, fill);
        return zorv_udpPostSend(3, address_.data(), bytes.data(), int(data), options.get());
    }
    // The sizes of the UDP send requests the driver received, in order.
    std::vector<size_t> sendRequests() const {
        std::vector<size_t> sizes;
        for (const RecordedRequest& request : driver_.requests())
            if (request.kind == RecordedRequest::Write && request.message.code == UDP_SEND) sizes.push_back(request.raw.size());
        return sizes;
    }

    TempHostRoot root_;
    DriverDouble driver_{"Ctrludpsize"};
    RecordingHandler handler_;
    Address address_ = ipv4Address(0x7f000001, 53);
};

TEST_P(UdpPostSize, ARequestLargerThanTheDeviceCarriesIsRefusedAndLaterPostsFlow) {
    // 100000 option bytes and the largest datagram: a request of 231124 bytes.
    const size_t oversized = REQUEST_OVERHEAD + 100000 + 131072;
#if defined(_WIN32)
    ASSERT_EQ(post(100000, 131072, 'b'), ZORV_STATUS_OK);
    ASSERT_EQ(post(0, 5, 's'), ZORV_STATUS_OK);
    ASSERT_TRUE(driver_.waitForRequests(2, 10s));
    EXPECT_EQ(sendRequests(), (std::vector<size_t>{oversized, REQUEST_OVERHEAD + 5}));
#else
    // The largest request the link carries goes out whole; one byte more is refused at once.
    const size_t largest = zorvlink::LINK_MAX_DATAGRAM - zorvlink::LINK_HEADER_SIZE;
    const size_t options = largest - REQUEST_OVERHEAD - 131072;
    ASSERT_GT(oversized, largest);
    ASSERT_EQ(post(options, 131072, 'l'), ZORV_STATUS_OK);
    ASSERT_TRUE(driver_.waitForRequests(1, 10s));
    EXPECT_EQ(post(options + 1, 131072, 'x'), ZORV_STATUS_FAILED);
    EXPECT_EQ(post(100000, 131072, 'b'), ZORV_STATUS_FAILED);
    // Nothing of them waits in the queue: the next posts go out, and are all that does.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(post(0, 5, 's'), ZORV_STATUS_OK);
    ASSERT_TRUE(driver_.waitForRequests(4, 10s));
    EXPECT_EQ(sendRequests(), (std::vector<size_t>{largest, REQUEST_OVERHEAD + 5, REQUEST_OVERHEAD + 5,
                                                   REQUEST_OVERHEAD + 5}));
#endif
}

INSTANTIATE_TEST_SUITE_P(Transports, UdpPostSize, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Rings" : "Socket"; });

}  // namespace
