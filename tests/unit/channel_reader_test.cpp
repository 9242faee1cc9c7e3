// The reader thread through its hooks: the batch walk, the order of dispatch, sweep and
// releases, 30-second slices in virtual time, the stop, and a driver that goes away.
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "channel/reader.h"
#include "channel_fixture.h"
#include "null_handler.h"

namespace {

using namespace std::chrono_literals;
using zorvtest::Bytes;

// What the hooks saw, in order: "D<code>" per dispatched message, "S" per sweep, "P" per
// release run. A message with id THROW_ID makes the dispatch throw; BLOCK_ID makes it wait
// until the test lets go.
constexpr uint64_t THROW_ID = 666;
constexpr uint64_t BLOCK_ID = 777;

struct Log {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> entries;
    std::vector<size_t> offsets;  // of dispatched messages, from walkBase
    const unsigned char* walkBase = nullptr;
    bool blocked = false, release = false;
    bool sweepThrows = false;

    void add(std::string entry) {
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back(std::move(entry));
        changed.notify_all();
    }
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return entries.size() >= count; });
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return entries;
    }
};
Log* log_ = nullptr;

void logDispatch(DriverMessage* message) {
    if (log_->walkBase != nullptr)
        log_->offsets.push_back(static_cast<size_t>(reinterpret_cast<unsigned char*>(message) - log_->walkBase));
    log_->add("D" + std::to_string(message->code));
    if (message->id == THROW_ID) throw std::runtime_error("dispatch");
    if (message->id == BLOCK_ID) {
        std::unique_lock<std::mutex> lock(log_->mutex);
        log_->blocked = true;
        log_->changed.notify_all();
        log_->changed.wait(lock, [] { return log_->release; });
    }
}
void logSweep() {
    log_->add("S");
    if (log_->sweepThrows) throw 42;
}
void logDisables() { log_->add("P"); }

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

class Handler : public zorvtest::NullHandler {
public:
    std::atomic<int> starts{0}, ends{0};
    bool throwOnStart = false, throwOnEnd = false;
    void onThreadStart() override {
        ++starts;
        if (throwOnStart) throw std::runtime_error("start");
    }
    void onThreadEnd() override {
        ++ends;
        if (throwOnEnd) throw std::runtime_error("end");
    }
    void onUdpCanSend(unsigned long long) override {}
};

class ReaderTest : public ChannelTest {
protected:
    void SetUp() override {
        ChannelTest::SetUp();
        log_ = &log;
        setReaderHooks(ReaderHooks{logDispatch, logSweep, logDisables});
        ResetEvent(gContext.threadStartedEvent);
        ResetEvent(gContext.threadStoppedEvent);
        gContext.handler = &handler;
    }
    void TearDown() override {
        stop();
        if (virtualTime) zorvHostSetVirtualTime(false);
        gContext.handler = nullptr;
        resetReaderHooks();
        log_ = nullptr;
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

    Log log;
    Handler handler;
    HANDLE thread = nullptr;
    bool virtualTime = false;
};

TEST_F(ReaderTest, EachBatchIsDispatchedInOrderThenSweptThenReleasesRun) {
    start();
    driver.queueMessages({zorvtest::tcpCanSend(1), zorvtest::tcpSend(2, "ab"), zorvtest::udpCanSend(3)});
    ASSERT_TRUE(log.waitFor(5));
    driver.queueBatch(Bytes());
    ASSERT_TRUE(log.waitFor(7));
    EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"D5", "D3", "D13", "S", "P", "S", "P"}));
    ASSERT_TRUE(driver.waitForReadsWaiting(1, 5s));
    stop();
    EXPECT_EQ(handler.starts, 1);
    EXPECT_EQ(handler.ends, 1);
    EXPECT_EQ(driver.readsCancelled(), 1u);
    EXPECT_EQ(driver.readsWaiting(), 0u);
}

TEST_F(ReaderTest, ADispatchThatThrowsDoesNotStopTheBatch) {
    start();
    driver.queueMessages({zorvtest::tcpCanSend(1), zorvtest::message(2, THROW_ID), zorvtest::tcpCanReceive(1)});
    ASSERT_TRUE(log.waitFor(5));
    EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"D5", "D2", "D4", "S", "P"}));
}

TEST_F(ReaderTest, BatchesCompletingAtOnceOrLaterGoTheSameWay) {
    driver.queueMessages({zorvtest::tcpCanSend(1)});
    start();
    ASSERT_TRUE(log.waitFor(3));
    driver.setReadsPendFirst(true);
    driver.queueMessages({zorvtest::tcpCanSend(2)});
    ASSERT_TRUE(log.waitFor(6));
    EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"D5", "S", "P", "D5", "S", "P"}));
}

TEST_F(ReaderTest, AStopBeatsAReadThatCompletedAtTheSameTime) {
    start();
    driver.queueMessages({zorvtest::message(4, BLOCK_ID)});
    {
        std::unique_lock<std::mutex> lock(log.mutex);
        ASSERT_TRUE(log.changed.wait_for(lock, 10s, [&] { return log.blocked; }));
    }
    // While the reader is busy, the next batch is ready and the stop is set: its next read
    // completes at once, and the wait sees both.
    driver.queueMessages({zorvtest::tcpCanSend(9)});
    SetEvent(gContext.stopEvent);
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        log.release = true;
        log.changed.notify_all();
    }
    stop();
    EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"D4", "S", "P"}));
    EXPECT_EQ(driver.readsReceived(), 2u);
    EXPECT_EQ(handler.ends, 1);
}

TEST_F(ReaderTest, WithoutTrafficTheSweepRunsOnEach30SecondSlice) {
    if (!zorvHostHooksAvailable()) GTEST_SKIP() << "needs the virtual clock";
    zorvHostSetVirtualTime(true);
    virtualTime = true;
    zorvHostSetTime(0xffffffffu - 40000);  // the slices run across the 32-bit wrap
    start();
    ASSERT_TRUE(zorvHostAwaitTimedWaiters(1, 10000));
    zorvHostAdvanceTime(29999);
    ASSERT_TRUE(zorvHostAwaitTimedWaiters(1, 10000));
    EXPECT_TRUE(log.snapshot().empty());
    zorvHostAdvanceTime(1);
    ASSERT_TRUE(log.waitFor(1));
    ASSERT_TRUE(zorvHostAwaitTimedWaiters(1, 10000));
    zorvHostAdvanceTime(30000);
    ASSERT_TRUE(log.waitFor(2));
    ASSERT_TRUE(zorvHostAwaitTimedWaiters(1, 10000));
    zorvHostAdvanceTime(5000);  // 65 seconds in all
    ASSERT_TRUE(zorvHostAwaitTimedWaiters(1, 10000));
    EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"S", "S"}));
    // The stop ends the wait at once, without the rest of the slice.
    stop();
    EXPECT_EQ(handler.ends, 1);
}

TEST_F(ReaderTest, ADriverThatGoesAwayMidReadEndsTheThread) {
    start();
    ASSERT_TRUE(driver.waitForReadsWaiting(1, 5s));
    driver.dropConnections();
    EXPECT_TRUE(endedOnItsOwn());
    EXPECT_EQ(handler.ends, 1);
    EXPECT_TRUE(log.snapshot().empty());
}

TEST_F(ReaderTest, ThrowingStartEndAndSweepCallbacksStillLeaveTheEndSignal) {
    handler.throwOnStart = true;
    handler.throwOnEnd = true;
    log.sweepThrows = true;
    start();
    driver.queueMessages({zorvtest::tcpCanSend(1)});
    ASSERT_TRUE(log.waitFor(3));
    // The thread went on after the sweep threw: the next batch is dispatched too.
    driver.queueMessages({zorvtest::tcpCanSend(2)});
    ASSERT_TRUE(log.waitFor(6));
    stop();
    EXPECT_EQ(handler.starts, 1);
    EXPECT_EQ(handler.ends, 1);
}

TEST_F(ReaderTest, WithoutAReadBufferTheThreadStartsAndEndsAtOnce) {
    if (!zorvHostHooksAvailable()) GTEST_SKIP() << "heap failure injection exists only in the Linux stand-in";
    zorvHostSetHeapFailure(0, -1);
    start();
    bool stopped = endedOnItsOwn();
    zorvHostSetHeapFailure(0, 0);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(handler.starts, 1);
    EXPECT_EQ(handler.ends, 1);
    EXPECT_EQ(driver.readsReceived(), 0u);
}

// Blocks in onThreadStart until released, to show the start signal comes first.
class SlowStart : public Handler {
public:
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ~SlowStart() override { CloseHandle(go); }
    void onThreadStart() override {
        WaitForSingleObject(go, INFINITE);
        Handler::onThreadStart();
    }
};

TEST_F(ReaderTest, TheStartSignalComesBeforeOnThreadStart) {
    SlowStart slow;
    gContext.handler = &slow;
    start();  // returns although onThreadStart still waits
    EXPECT_EQ(slow.starts, 0);
    SetEvent(slow.go);
    stop();
    EXPECT_EQ(slow.starts, 1);
    EXPECT_EQ(slow.ends, 1);
}

}  // namespace
