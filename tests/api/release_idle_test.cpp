// A release from filtering started on an application thread completes although the driver
// sends nothing more for the connection, as a driver does for an idle, suspended one.
#include <gtest/gtest.h>

#include "driver_double.h"
#include "host_root.h"
#include "recording_handler.h"
#include "zorvapi.h"

namespace {

using namespace zorvapi;
using namespace zorvtest;
using namespace std::chrono_literals;

TEST(ReleaseOffTheReader, IdleConnectionsAreReleasedWithoutFurtherEvents) {
    TempHostRoot root;
    DriverDouble driver("Ctrlidle");
    RecordingHandler handler;
    ASSERT_EQ(zorv_init("idle", &handler), ZORV_STATUS_OK);
    _ZORV_TCP_CONNECTION connection{};
    connection.filteringFlags = ZORV_FILTER;
    connection.ipFamily = 2;
    driver.queueMessages({tcpConnected(5, connection), tcpConnected(6, connection)});
    ASSERT_TRUE(handler.waitFor(Callback::TcpConnected, 2, 10s));

    // No event follows: the reader learns of the releases from the calls themselves.
    EXPECT_EQ(zorv_tcpDisableFiltering(5), ZORV_STATUS_OK);
    EXPECT_EQ(zorv_disableFiltering(), ZORV_STATUS_OK);
    zorv_free();

    std::vector<std::pair<uint32_t, uint64_t>> releases;
    for (const RecordedRequest& request : driver.requests())
        if (request.kind == RecordedRequest::Write && request.message.code == TCP_DISABLE_FILTERING)
            releases.emplace_back(request.message.code, request.message.id);
    EXPECT_EQ(releases, (std::vector<std::pair<uint32_t, uint64_t>>{{TCP_DISABLE_FILTERING, 5},
                                                                     {TCP_DISABLE_FILTERING, 6}}));
}

}  // namespace
