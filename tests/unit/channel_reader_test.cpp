// The reader thread: the batch walk on its own, then the read loop over the driver double with
// the library's own dispatch, idle sweep and pending releases: their order after a batch,
// batches that complete at once or later, the stop, 30-second slices in virtual time, a
// driver that goes away, throwing callbacks and a missing read buffer.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "channel/reader.h"
#include "channel_fixture.h"
#include "connections/dispatch.h"
#include "frame/init.h"
#include "platform/system.h"
#include "recording_handler.h"

namespace {

using namespace std::chrono_literals;
using zorvtest::Bytes;

using zorvtest::Callback;

// The batch walk's dispatch in these tests: notes each message's offset from walkBase; a
// message with id THROW_ID throws.
constexpr uint64_t THROW_ID = 666;

struct Log {
    std::vector<size_t> offsets;
    const unsigned char* walkBase = nullptr;
};
Log* log_ = nullptr;

void logDispatch(DriverMessage* message) {
    log_->offsets.push_back(static_cast<size_t>(reinterpret_cast<unsigned char*>(message) - log_->walkBase));
    if (message->id == THROW_ID) throw std::runtime_error("dispatch");
}

TEST(ChannelBatchWalk, HandsOnWholeMessagesAndStopsAtTheFirstThatDoesNotFit) {
    Log log;
    log_ = &log;
    auto msg = [](uint32_t code, uint32_t length, uint64_t id = 1) {
        return zorvtest::message(code, id, Bytes(length, 0x11));
    };
    struct Case {
        const char* what;
        Bytes batch;
        std::vector<size_t> offsets;
    } cases[] = {
        {"lengths 0, 5, 67 with a skipped code", zorvtest::batch({msg(4, 0), msg(21, 5), msg(0, 67)}), {0, 16, 37}},
        {"10 stray bytes after the last", zorvtest::batch({msg(2, 3), msg(3, 0), Bytes(10, 0xff)}), {0, 19}},
        {"last message claims past the end", zorvtest::batch({msg(2, 3), zorvtest::rawMessage(2, 1, 50, Bytes(10))}), {0}},
        {"length near 2^32", zorvtest::batch({msg(2, 1), zorvtest::rawMessage(2, 1, 0xfffffff8u, Bytes(40))}), {0}},
        {"length 2^32 - 1", zorvtest::rawMessage(2, 1, 0xffffffffu, Bytes(8)), {}},
        {"fewer than 16 bytes", Bytes(15, 0), {}},
        {"zero bytes", Bytes(), {}},
        {"second of three throws", zorvtest::batch({msg(2, 1), msg(3, 2, THROW_ID), msg(4, 0)}), {0, 17, 35}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A buffer of exactly the batch's size: ASan reports any read past it.
        std::vector<unsigned char> buffer(c.batch.begin(), c.batch.end());
        log.offsets.clear();
        log.walkBase = buffer.data();
        EXPECT_EQ(walkBatch(buffer.data(), static_cast<DWORD>(buffer.size()), logDispatch), c.offsets.size());
        EXPECT_EQ(log.offsets, c.offsets);
    }
    log_ = nullptr;
}

TEST(ChannelBatchWalk, ATransferCountPastTheBufferIsClampedToIt) {
    Log log;
    log_ = &log;
    std::vector<unsigned char> buffer(READ_BUFFER_SIZE, 0);
    // One message filling the buffer exactly; without the clamp the walk would read on.
    Bytes whole = zorvtest::message(2, 1, Bytes(READ_BUFFER_SIZE - 16, 0));
    std::copy(whole.begin(), whole.end(), buffer.begin());
    log.walkBase = buffer.data();
    EXPECT_EQ(walkBatch(buffer.data(), 200000, logDispatch), 1u);
    EXPECT_EQ(walkBatch(buffer.data(), 0xffffffffu, logDispatch), 1u);
    log_ = nullptr;
}

// The reader as zorv_init starts it: the connection tables set up, a recording handler, and
// the thread started and stopped by the test as zorv_init and zorv_free do.
class ReaderTest : public ChannelTest {
protected:
    void SetUp() override {
        ChannelTest::SetUp();
        ResetEvent(gContext.threadStartedEvent);
        ResetEvent(gContext.threadStoppedEvent);
        AutoLock api(&gContext.apiLock);
        ASSERT_TRUE(setUpConnections());
        gContext.initialized = true;
        gContext.handler = &handler;
        previousTimeout_ = gContext.tcpTimeoutMs;
        previousSweepTick_ = gContext.lastSweepTick;
        gContext.tcpTimeoutMs = 0;  // no sweep unless a test asks for one
    }
    void TearDown() override {
        stop();
        if (virtualTime_) zorvHostSetVirtualTime(false);
        {
            AutoLock api(&gContext.apiLock);
            gContext.handler = nullptr;
            releaseConnections();
            gContext.initialized = false;
            gContext.tcpTimeoutMs = previousTimeout_;
            gContext.lastSweepTick = previousSweepTick_;
        }
        ChannelTest::TearDown();
    }
    void start() {
        thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, readerThreadMain, nullptr, 0, nullptr));
        ASSERT_NE(thread, nullptr);
        ASSERT_EQ(WaitForSingleObject(gContext.threadStartedEvent, INFINITE), WAIT_OBJECT_0);
    }
    // Ends the thread as zorv_free does: the stop, then its end signal.
    void stop() {
        if (thread == nullptr) return;
        SetEvent(gContext.stopEvent);
        EXPECT_EQ(WaitForSingleObject(gContext.threadStoppedEvent, INFINITE), WAIT_OBJECT_0);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        thread = nullptr;
    }
    bool endedOnItsOwn() {
        if (WaitForSingleObject(thread, INFINITE) != WAIT_OBJECT_0) return false;
        bool stopped = WaitForSingleObject(gContext.threadStoppedEvent, 0) == WAIT_OBJECT_0;
        CloseHandle(thread);
        thread = nullptr;
        return stopped;
    }
    bool useVirtualTime(unsigned int now) {
        if (!zorvHostHooksAvailable()) return false;
        zorvHostSetVirtualTime(true);
        zorvHostSetTime(now);
        virtualTime_ = true;
        return true;
    }
    // Idle sweep every `timeoutMs`, counted from now.
    static void sweepEvery(uint32_t timeoutMs) {
        AutoLock api(&gContext.apiLock);
        gContext.tcpTimeoutMs = timeoutMs;
        gContext.lastSweepTick = zorvsys::tickCount();
    }
    // A filtered TCP connection the library knows, reported before the reader starts.
    void connect(uint64_t id) {
        zorvapi::_ZORV_TCP_CONNECTION connection{};
        connection.filteringFlags = zorvapi::ZORV_FILTER;
        const Bytes event = zorvtest::tcpConnected(id, connection);
        std::vector<unsigned char> copy(event.begin(), event.end());
        dispatchMessage(reinterpret_cast<DriverMessage*>(copy.data()));
        ASSERT_EQ(zorvapi::zorv_getConnCount(), 1u);
    }
    // The event callbacks so far, as "<name> <id>", start, end and connected left out.
    std::vector<std::string> events() const {
        std::vector<std::string> out;
        for (const Callback& c : handler.callbacks())
            if (c.kind != Callback::ThreadStart && c.kind != Callback::ThreadEnd && c.kind != Callback::TcpConnected)
                out.push_back(std::string(zorvtest::callbackName(c.kind)) + " " + std::to_string(c.id));
        return out;
    }
    std::vector<uint32_t> writtenCodes(size_t from) const {
        std::vector<uint32_t> codes;
        const auto requests = driver.requests();
        for (size_t i = from; i < requests.size(); ++i)
            if (requests[i].kind == zorvtest::RecordedRequest::Write) codes.push_back(requests[i].message.code);
        return codes;
    }

    zorvtest::RecordingHandler handler;
    HANDLE thread = nullptr;

private:
    bool virtualTime_ = false;
    uint32_t previousTimeout_ = 0;
    uint32_t previousSweepTick_ = 0;
};

TEST_F(ReaderTest, EachBatchIsDispatchedInOrderThenSweptThenReleasesRun) {
    if (!useVirtualTime(1000)) GTEST_SKIP() << "needs the virtual clock";
    sweepEvery(1000);
    connect(5);
    // Pending release and idle: the sweep, running first, closes it before the release run
    // could release it (a released connection is never swept).
    ASSERT_EQ(zorvapi::zorv_tcpDisableFiltering(5), ZORV_STATUS_OK);
    zorvHostAdvanceTime(5000);
    const size_t before = driver.requests().size();
    start();
    // The reader waits on its read first: a release started before it ran must not wake it
    // into running the releases ahead of the batch and its sweep.
    ASSERT_TRUE(driver.waitForReadsWaiting(1, 10s));
    driver.queueMessages({zorvtest::tcpSend(1, "a"), zorvtest::udpClosed(3, {}), zorvtest::tcpSend(2, "b")});
    ASSERT_TRUE(handler.waitFor(Callback::TcpClosed, 1));
    stop();
    EXPECT_EQ(events(), (std::vector<std::string>{"onTcpSend 1", "onUdpClosed 3", "onTcpSend 2", "onTcpClosed 5"}));
    const std::vector<uint32_t> codes = writtenCodes(before);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), uint32_t{MSG_TCP_DISABLE_FILTERING}), 0) << "released";
}

TEST_F(ReaderTest, PendingReleasesRunAfterEveryBatchEvenAnEmptyOne) {
    connect(5);
    ASSERT_EQ(zorvapi::zorv_tcpDisableFiltering(5), ZORV_STATUS_OK);  // suspends it
    const size_t before = driver.requests().size();
    start();
    driver.queueBatch(Bytes());
    ASSERT_TRUE(driver.waitForRequests(before + 2, 5s));
    EXPECT_EQ(writtenCodes(before), (std::vector<uint32_t>{MSG_TCP_DISABLE_FILTERING, MSG_TCP_RESUME}));
}

// A release started off the reader, with the reader's read outstanding. The driver may still
// hold data of the connection that it read before it took the suspend: when it hands that over
// at the last moment (its read completion crossing the library's next request), the data must
// come back to it before the release, or it would follow bytes the driver relays directly from
// its acceptance on. When it holds nothing (an idle connection, which sends nothing more), the
// release must not wait for a next batch.
class ReleaseOffTheReader : public ReaderTest {
protected:
    // Connection 5 known, the reader waiting on its read; the release is started on this
    // thread. `late`, if not empty, is data the driver read before it took the suspend and
    // hands over at the last moment. Returns the codes written from the suspend on, once
    // `expected` of them have come and a later batch has been dispatched.
    std::vector<uint32_t> release(const std::string& late, size_t expected) {
        connect(5);
        start();
        EXPECT_TRUE(driver.waitForReadsWaiting(1, 10s));
        const size_t before = driver.requests().size();
        if (!late.empty()) driver.queueBatchAfterWrite(MSG_TCP_SUSPEND, zorvtest::batch({zorvtest::tcpReceive(5, late)}));
        EXPECT_EQ(zorvapi::zorv_tcpDisableFiltering(5), ZORV_STATUS_OK);
        EXPECT_TRUE(driver.waitForRequests(before + expected, 10s));
        // The reader reads on, and what comes next is still dispatched.
        driver.queueMessages({zorvtest::tcpSend(9, "next")});
        EXPECT_TRUE(handler.waitFor(Callback::TcpSend, 1));
        stop();
        EXPECT_EQ(events(), (std::vector<std::string>{"onTcpSend 9"})) << "no callback for the released connection";
        from_ = before;
        return writtenCodes(before);
    }
    size_t from_ = 0;
};

TEST_F(ReleaseOffTheReader, DataHandedOverAtTheLastMomentGoesBackBeforeTheRelease) {
    EXPECT_EQ(release("late", 4), (std::vector<uint32_t>{MSG_TCP_SUSPEND, MSG_TCP_RECEIVE, MSG_TCP_DISABLE_FILTERING,
                                                          MSG_TCP_RESUME}));
    const auto requests = driver.requests();
    ASSERT_GT(requests.size(), from_ + 1);
    EXPECT_EQ(requests[from_ + 1].message.payload, Bytes({'l', 'a', 't', 'e'}));
}

TEST_F(ReleaseOffTheReader, AnIdleConnectionIsReleasedWithoutAFurtherBatch) {
    EXPECT_EQ(release("", 3), (std::vector<uint32_t>{MSG_TCP_SUSPEND, MSG_TCP_DISABLE_FILTERING, MSG_TCP_RESUME}));
}

// Releases started off the reader, each waking it, do not hold the idle sweep off: it runs on
// its own schedule however often the reader wakes.
TEST_F(ReaderTest, RepeatedReleaseWakesDoNotStarveTheIdleSweep) {
    if (!useVirtualTime(1000)) GTEST_SKIP() << "needs the virtual clock";
    sweepEvery(40000);
    connect(5);
    for (uint64_t id = 100; id < 110; ++id) {
        zorvapi::_ZORV_TCP_CONNECTION connection{};
        connection.filteringFlags = zorvapi::ZORV_FILTER;
        const Bytes event = zorvtest::tcpConnected(id, connection);
        std::vector<unsigned char> copy(event.begin(), event.end());
        dispatchMessage(reinterpret_cast<DriverMessage*>(copy.data()));
    }
    start();
    // A release every 20 s, each of another connection; the connection 5 is idle all along.
    for (uint64_t id = 100; id < 110 && handler.count(Callback::TcpClosed) == 0; ++id) {
        ASSERT_TRUE(zorvHostAwaitTimedWaiters(1, 10000));
        zorvHostAdvanceTime(20000);
        const size_t before = driver.requests().size();
        ASSERT_EQ(zorvapi::zorv_tcpDisableFiltering(id), ZORV_STATUS_OK);
        ASSERT_TRUE(driver.waitForRequests(before + 3, 10s));  // suspend, release, resume
    }
    EXPECT_TRUE(handler.waitFor(Callback::TcpClosed, 1, 10s));
    stop();
    // The connections not yet released are as idle as 5 and go with it.
    const std::vector<std::string> seen = events();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), "onTcpClosed 5");
}

TEST_F(ReaderTest, BatchesCompletingAtOnceOrLaterGoTheSameWay) {
    driver.queueMessages({zorvtest::tcpSend(1, "x")});
    start();
    ASSERT_TRUE(handler.waitFor(Callback::TcpSend, 1));
    driver.setReadsPendFirst(true);
    driver.queueMessages({zorvtest::tcpSend(2, "y")});
    ASSERT_TRUE(handler.waitFor(Callback::TcpSend, 2));
    EXPECT_EQ(events(), (std::vector<std::string>{"onTcpSend 1", "onTcpSend 2"}));
}

// A stop that comes while a batch is processed ends the reader after it, without another read:
// the batch the driver has ready meanwhile is neither read nor dispatched.
TEST_F(ReaderTest, AStopDuringABatchEndsTheReaderWithoutAnotherRead) {
    std::promise<void> blocked, release;
    std::shared_future<void> released = release.get_future().share();
    handler.on(Callback::TcpSend, [&blocked, released](const Callback& c) {
        if (c.id != 777) return;
        blocked.set_value();
        released.wait();
    });
    start();
    driver.queueMessages({zorvtest::tcpSend(777, "x")});
    ASSERT_EQ(blocked.get_future().wait_for(10s), std::future_status::ready);
    // While the reader is busy, the next batch is ready and the stop is set.
    driver.queueMessages({zorvtest::tcpSend(9, "y")});
    SetEvent(gContext.stopEvent);
    release.set_value();
    stop();
    EXPECT_EQ(events(), (std::vector<std::string>{"onTcpSend 777"}));
    EXPECT_EQ(driver.readsReceived(), 1u);
    EXPECT_EQ(handler.count(Callback::ThreadEnd), 1u);
}

TEST_F(ReaderTest, WithoutTrafficTheSweepRunsWhenA30SecondSliceEnds) {
    // The slice ends across the 32-bit wrap of the tick count.
    if (!useVirtualTime(0xffffffffu - 20000)) GTEST_SKIP() << "needs the virtual clock";
    sweepEvery(1000);
    connect(5);
    start();
    ASSERT_TRUE(zorvHostAwaitTimedWaiters(1, 10000));
    zorvHostAdvanceTime(29999);
    ASSERT_TRUE(zorvHostAwaitTimedWaiters(1, 10000));
    EXPECT_EQ(handler.count(Callback::TcpClosed), 0u);
    zorvHostAdvanceTime(1);
    ASSERT_TRUE(handler.waitFor(Callback::TcpClosed, 1));
    // Waiting for the next slice; the stop ends the wait at once.
    ASSERT_TRUE(zorvHostAwaitTimedWaiters(1, 10000));
    stop();
    EXPECT_EQ(events(), (std::vector<std::string>{"onTcpClosed 5"}));
    EXPECT_EQ(driver.readsReceived(), 1u);
}

TEST_F(ReaderTest, ADriverThatGoesAwayMidReadEndsTheThread) {
    start();
    ASSERT_TRUE(driver.waitForReadsWaiting(1, 5s));
    driver.dropConnections();
    EXPECT_TRUE(endedOnItsOwn());
    EXPECT_EQ(handler.count(Callback::ThreadEnd), 1u);
    EXPECT_TRUE(events().empty());
}

TEST_F(ReaderTest, ThrowingStartEndAndSweepCallbacksStillLeaveTheEndSignal) {
    if (!useVirtualTime(1000)) GTEST_SKIP() << "needs the virtual clock";
    sweepEvery(1000);
    connect(5);
    zorvHostAdvanceTime(5000);
    auto fail = [](const Callback&) { throw std::runtime_error("callback"); };
    handler.on(Callback::ThreadStart, fail);
    handler.on(Callback::ThreadEnd, fail);
    handler.on(Callback::TcpClosed, fail);
    start();
    driver.queueMessages({zorvtest::tcpSend(1, "a")});
    ASSERT_TRUE(handler.waitFor(Callback::TcpClosed, 1));
    // The thread went on after the sweep's callback threw: the next batch is dispatched too.
    driver.queueMessages({zorvtest::tcpSend(2, "b")});
    ASSERT_TRUE(handler.waitFor(Callback::TcpSend, 2));
    stop();
    EXPECT_EQ(handler.count(Callback::ThreadStart), 1u);
    EXPECT_EQ(handler.count(Callback::ThreadEnd), 1u);
}

TEST_F(ReaderTest, WithoutAReadBufferTheThreadStartsAndEndsAtOnce) {
    zorvHostSetHeapFailure(0, -1);
    start();
    bool stopped = endedOnItsOwn();
    zorvHostSetHeapFailure(0, 0);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(handler.count(Callback::ThreadStart), 1u);
    EXPECT_EQ(handler.count(Callback::ThreadEnd), 1u);
    EXPECT_EQ(driver.readsReceived(), 0u);
}

TEST_F(ReaderTest, TheStartSignalComesBeforeOnThreadStart) {
    std::promise<void> go;
    std::shared_future<void> goSignal = go.get_future().share();
    std::atomic<bool> startReturned{false};
    handler.on(Callback::ThreadStart, [goSignal, &startReturned](const Callback&) {
        goSignal.wait();
        startReturned = true;
    });
    start();  // returns although onThreadStart still waits
    EXPECT_FALSE(startReturned.load());
    go.set_value();
    stop();
    EXPECT_TRUE(startReturned.load());
    EXPECT_EQ(handler.count(Callback::ThreadEnd), 1u);
}

}  // namespace
