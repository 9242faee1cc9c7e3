// A session recorded on the device link by the example rewrite program through zorvnet, with real
// loopback traffic, then played back to the same filter through the driver double.
#include <sys/stat.h>

#include "e2e.h"
#include "link_recorder.h"
#include "rewrite/rewrite_filter.h"
#include "trace.h"

namespace e2e {
namespace {

constexpr int CLIENTS = 3;

// Records a session with the example program zorv_rewrite --record: a few clients through
// zorvnet, each sending a request and reading the upstream's answer, which holds the word the
// filter replaces. The program is stopped only once its library has handled the batch with the
// last close: a client sees its end of stream before zorvnet hands that batch on, and a stop
// sent at once would make the program's own requests race it (the replay makes them after the
// last batch, where they belong).
std::vector<zorvtest::TraceRecord> recordSession(const std::string& tracePath, std::string* seenByClients) {
    TcpServer server([](int fd, const std::atomic<bool>& stop) {
        std::string request = receiveUpTo(fd, 5, deadlineIn(LIMIT_MS));
        if (stop || request.size() < 5) return;
        sendAll(fd, "hello world, " + request + " world", deadlineIn(LIMIT_MS));
        shutdown(fd, SHUT_WR);
        receiveAll(fd, deadlineIn(LIMIT_MS));
    });
    Installation installation("");
    std::vector<uint16_t> bound;
    EXPECT_TRUE(installation.startByHand("zorvnetreal", tcpPair(0, server.port()), &bound));
    const uint16_t listen = bound.empty() ? 0 : bound[0];
    // A tap of the test's own between the program and zorvnet: the batch that holds the last
    // close, and whether the library has read again since.
    std::atomic<size_t> batches{0}, batchOfLastClose{0};
    int closes = 0;  // on the tap's thread only
    zorvtest::LinkRecorder tap("Ctrltapped", "Ctrlzorvnetreal", installation.root() + "/tap.trace",
                               [&](const zorvtest::TraceRecord& record) {
                                   if (record.kind != zorvtest::TraceRecord::Batch) return;
                                   const size_t batch = ++batches;
                                   const zorvtest::Bytes& data = record.data;
                                   for (size_t at = 0; at + 16 <= data.size(); at += 16 + zorvtest::getU32(&data[at + 12]))
                                       if (zorvtest::getU32(&data[at]) == zorvtest::TCP_CLOSED && ++closes == CLIENTS)
                                           batchOfLastClose = batch;
                               });
    Program filter({ZORV_REWRITE_BINARY, "--record=" + tracePath, "tapped", "world", "zorvapi"});
    std::string banner = filter.read(filter.out, 9);
    EXPECT_EQ(banner, "filtering");
    for (int i = 0; i < CLIENTS && banner == "filtering"; ++i) {
        int client = connectTcp(listen);
        EXPECT_GE(client, 0);
        if (client < 0) break;
        EXPECT_TRUE(sendAll(client, "req-" + std::to_string(i), deadlineIn(LIMIT_MS)));
        shutdown(client, SHUT_WR);
        *seenByClients += receiveAll(client, deadlineIn(LIMIT_MS)) + "|";
        close(client);
    }
    EXPECT_TRUE(eventually([&] {
        const size_t last = batchOfLastClose;
        return last != 0 && tap.readsRelayed() > last;  // read number `last` brought that batch
    })) << "the library never handled every close";
    EXPECT_EQ(filter.stop(), 0);
    struct stat info {};
    EXPECT_NE(lstat((installation.root() + "/devices/Ctrltapped.rec").c_str(), &info), 0)
        << "the recording proxy's device is left behind";
    std::string counts = filter.read(filter.out, SIZE_MAX);
    EXPECT_NE(counts.find("tcp connections 3,"), std::string::npos) << counts;
    std::vector<zorvtest::TraceRecord> trace;
    std::string error;
    EXPECT_TRUE(zorvtest::readTrace(tracePath, trace, &error)) << error;
    return trace;
}

TEST(ReplayEndToEnd, SessionRecordedThroughZorvnetReplaysWithTheSameRequests) {
    zorvtest::TempHostRoot scratch;  // the trace file's folder
    std::string clients;
    std::vector<zorvtest::TraceRecord> trace = recordSession(scratch.path() + "/session.trace", &clients);
    ASSERT_EQ(clients, "hello zorvapi, req-0 zorvapi|hello zorvapi, req-1 zorvapi|hello zorvapi, req-2 zorvapi|");
    size_t writes = 0;
    for (const zorvtest::TraceRecord& record : trace) writes += record.kind == zorvtest::TraceRecord::Write;
    ASSERT_GE(writes, 3u * 4u);  // per connection at least: connect answer, request, response, two ends

    // The same filter, on the driver double in a root of its own.
    {
        zorvtest::TempHostRoot root;
        zorvtest::DriverDouble driver("Ctrlreplayed");
        RewriteFilter filter("world", "zorvapi");
        ASSERT_EQ(zorvapi::zorv_init("replayed", &filter), ZORV_STATUS_OK);
        // The program's stop released every connection, from its main thread, after the last
        // batch: the test does the same at the end.
        zorvtest::ReplayReport report = zorvtest::replayTrace(driver, trace, std::chrono::seconds(10),
                                                              [] { zorvapi::zorv_disableFiltering(); });
        zorvapi::zorv_free();
        EXPECT_TRUE(report.matched) << report.difference;
        EXPECT_EQ(report.seen, report.expected);
        EXPECT_GE(report.expected, writes);
        EXPECT_EQ(filter.replacements.load(), 6u);
    }
    // A filter that answers otherwise is caught at its first different request.
    {
        zorvtest::TempHostRoot root;
        zorvtest::DriverDouble driver("Ctrlreplayed");
        RewriteFilter filter("world", "planet");
        ASSERT_EQ(zorvapi::zorv_init("replayed", &filter), ZORV_STATUS_OK);
        zorvtest::ReplayReport report = zorvtest::replayTrace(driver, trace, std::chrono::seconds(10),
                                                              [] { zorvapi::zorv_disableFiltering(); });
        zorvapi::zorv_free();
        EXPECT_FALSE(report.matched);
        EXPECT_NE(report.difference.find("request"), std::string::npos) << report.difference;
    }
}

}  // namespace
}  // namespace e2e
