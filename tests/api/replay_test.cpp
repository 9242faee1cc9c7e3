// Replaying a trace through the driver double: a session the handler answers as recorded
// matches; one it answers otherwise is caught at the first request that differs, and one that
// makes fewer requests than were recorded is caught too.
#include <gtest/gtest.h>

#include "driver_double.h"
#include "host_root.h"
#include "rewrite/rewrite_filter.h"
#include "trace.h"
#include "zorvapi.h"

namespace {

using namespace zorvtest;
using namespace std::chrono_literals;

// A recorded session of one filtered connection: its connect (with the address query), a
// response the filter rewrote, the end of that stream.
std::vector<TraceRecord> session(const std::string& rewritten) {
    zorvapi::_ZORV_TCP_CONNECTION connection{};
    connection.filteringFlags = zorvapi::ZORV_FILTER;
    connection.ipFamily = 2;
    Bytes query(44, 0);
    putU64(query.data() + 4, 1);
    putU32(query.data() + 12, 28);
    Bytes answer = query;
    Address local = ipv4Address(0x7F000001, 40000);
    std::copy(local.begin(), local.end(), answer.begin() + 16);
    Bytes response = message(TCP_RECEIVE, 1, Bytes(rewritten.begin(), rewritten.end()));
    Bytes end = message(TCP_RECEIVE, 1);
    return {
        {TraceRecord::Open, 0, 0xC0000000u, 0, {}, 0, {}},
        {TraceRecord::Batch, 0, BATCH_LIMIT, 0, tcpConnected(1, connection), 0, {}},
        {TraceRecord::Control, 0, QUERY_TCP_ADDRESS, 0, query, 44, answer},
        {TraceRecord::Batch, 0, BATCH_LIMIT, 0, batch({tcpReceive(1, "hello world")}), 0, {}},
        {TraceRecord::Write, 0, uint32_t(response.size()), 0, response, 0, {}},
        {TraceRecord::Batch, 0, BATCH_LIMIT, 0, batch({tcpCanReceive(1), tcpReceive(1, "")}), 0, {}},
        {TraceRecord::Write, 0, 16, 0, end, 0, {}},
        {TraceRecord::Batch, 995, BATCH_LIMIT, 0, {}, 0, {}},  // the read cancelled at zorv_free
        {TraceRecord::Close, 0, 0, 0, {}, 0, {}},
    };
}

class Replay : public ::testing::Test {
protected:
    ReplayReport play(const std::vector<TraceRecord>& trace, std::chrono::milliseconds limit = 10s) {
        EXPECT_EQ(zorvapi::zorv_init("replay", &filter), ZORV_STATUS_OK);
        ReplayReport report = replayTrace(driver, trace, limit);
        zorvapi::zorv_free();
        return report;
    }

    TempHostRoot root;
    DriverDouble driver{"Ctrlreplay"};
    RewriteFilter filter{"world", "zorv"};
};

TEST_F(Replay, AHandlerThatAnswersAsRecordedMatches) {
    ReplayReport report = play(session("hello zorv"));
    EXPECT_TRUE(report.matched) << report.difference;
    EXPECT_EQ(report.batches, 3u);  // the cancelled read ends the session
    EXPECT_EQ(report.expected, 3u);
    EXPECT_EQ(report.seen, 3u);
    EXPECT_EQ(filter.replacements.load(), 1u);
}

TEST_F(Replay, ADifferentRequestIsNamed) {
    ReplayReport report = play(session("hello there"));
    EXPECT_FALSE(report.matched);
    EXPECT_NE(report.difference.find("request 1"), std::string::npos) << report.difference;
}

TEST_F(Replay, ARecordedRequestTheHandlerNeverMakesIsMissed) {
    std::vector<TraceRecord> trace = session("hello zorv");
    trace.insert(trace.begin() + 7, TraceRecord{TraceRecord::Write, 0, 16, 0, message(TCP_SEND, 1), 0, {}});
    ReplayReport report = play(trace, 300ms);  // bounds the wait for the request that never comes
    EXPECT_FALSE(report.matched);
    EXPECT_EQ(report.expected, 4u);
    EXPECT_EQ(report.seen, 3u);
    EXPECT_NE(report.difference.find("recorded 4 requests, replay made 3"), std::string::npos) << report.difference;
}

}  // namespace
