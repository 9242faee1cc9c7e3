// How an application tests its filter with the installed test kit: the driver double plays
// the driver, the filter under test is the example that rewrites a word in responses.
#include <gtest/gtest.h>

#include <zorvtest.h>

#include "rewrite/rewrite_filter.h"

namespace {

using namespace std::chrono_literals;

class RewriteFilterTest : public ::testing::Test {
protected:
    void TearDown() override { zorvapi::zorv_free(); }

    // The text of every data request of `code`, joined, and the number of them.
    std::string joined(uint32_t code, size_t* count = nullptr) {
        std::string text;
        size_t n = 0;
        for (const zorvtest::RecordedRequest& request : driver.requests())
            if (request.kind == zorvtest::RecordedRequest::Write && request.message.code == code) {
                text += request.message.text();
                ++n;
            }
        if (count) *count = n;
        return text;
    }

    zorvtest::TempHostRoot root;  // first: the double serves its device inside this root
    zorvtest::DriverDouble driver{"Ctrlmyfilter"};
    RewriteFilter filter{"world", "there"};
};

TEST_F(RewriteFilterTest, ReplacesTheWordInResponsesEvenWhenSplitAndPassesRequestsOn) {
    ASSERT_TRUE(driver.serving());
    ASSERT_EQ(zorvapi::zorv_init("myfilter", &filter), ZORV_STATUS_OK);
    zorvapi::_ZORV_TCP_CONNECTION connection{};
    connection.filteringFlags = zorvapi::ZORV_FILTER;
    connection.ipFamily = 2;
    // The driver takes one receive at a time and says when it can take the next.
    driver.queueMessages({zorvtest::tcpConnected(1, connection), zorvtest::tcpSend(1, "GET /world"),
                          zorvtest::tcpReceive(1, "hello wor"), zorvtest::tcpCanReceive(1),
                          zorvtest::tcpReceive(1, "ld, world"), zorvtest::tcpCanReceive(1),
                          zorvtest::tcpReceive(1, ""), zorvtest::tcpCanReceive(1)});
    // The address query, the request, the two rewritten response pieces and the end of stream.
    ASSERT_TRUE(driver.waitForRequests(5, 10s));
    EXPECT_EQ(joined(zorvtest::TCP_SEND), "GET /world");  // requests go out unchanged
    size_t receives = 0;
    EXPECT_EQ(joined(zorvtest::TCP_RECEIVE, &receives), "hello there, there");
    EXPECT_EQ(driver.requests().back().message.length, 0u);  // the end of the stream, last
    EXPECT_EQ(receives, 3u);
    EXPECT_EQ(filter.replacements.load(), 2u);
}

// A session recorded through zorvnet with zorv_rewrite --record (three clients, each answered
// "hello world, <request> world"), played back to the filter: the same requests, byte for byte.
TEST(RewriteFilterReplay, RecordedZorvnetSessionReplaysWithTheSameRequests) {
    std::vector<zorvtest::TraceRecord> trace;
    std::string error;
    ASSERT_TRUE(zorvtest::readTrace(RECORDED_SESSION, trace, &error)) << error;

    zorvtest::TempHostRoot root;
    zorvtest::DriverDouble driver("Ctrlreplay");
    RewriteFilter filter("world", "zorvapi");
    ASSERT_EQ(zorvapi::zorv_init("replay", &filter), ZORV_STATUS_OK);
    zorvtest::ReplayReport report = zorvtest::replayTrace(driver, trace);
    zorvapi::zorv_free();
    EXPECT_TRUE(report.matched) << report.difference;
    EXPECT_GT(report.expected, 12u);
    EXPECT_EQ(filter.replacements.load(), 6u);
}

}  // namespace
