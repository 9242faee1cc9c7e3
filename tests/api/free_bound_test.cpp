// zorv_free against a driver that stops answering, on both transports of the device link: it
// returns, the reader thread gone, whatever the driver holds (the reader's read, an
// application's post, a request ring it never drains), and a forked child's zorv_free leaves
// the parent's session alone. The stand-in's bound on a cancelled request runs on real time;
// zorv_free's own cancels run on the library's clock, here the virtual one.
#if defined(_WIN32)
#include <gtest/gtest.h>

TEST(FreeBound, RunsOnlyAgainstTheLinuxStandIn) { GTEST_SKIP() << "a stopped driver process is the stand-in's case"; }
#else
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "driver_double.h"
#include "host_root.h"
#include "platform/testhooks.h"
#include "recording_handler.h"
#include "zorvapi.h"

namespace {

using namespace zorvapi;
using namespace zorvtest;
using namespace std::chrono_literals;

// Long enough for the stand-in's 5 s bound on a cancelled request under a sanitizer; only a
// hang runs into it.
constexpr auto HANG_LIMIT = 60s;

// Runs `call` on a thread of its own and waits for it up to HANG_LIMIT. A call that hangs
// cannot be taken back: the test program then ends at once, failed, instead of hanging too.
template <class Call>
void returnsInTime(const char* what, Call call) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> returned = done->get_future();
    std::thread([call, done] {
        call();
        done->set_value();
    }).detach();
    if (returned.wait_for(HANG_LIMIT) == std::future_status::ready) return;
    std::fprintf(stderr, "%s did not return within %lld s\n", what, static_cast<long long>(HANG_LIMIT.count()));
    std::fflush(nullptr);
    std::_Exit(1);
}

// Each test runs on both transports: the double offers the shared rings or declines them.
class FreeBound : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.ok());
        ASSERT_TRUE(driver_.serving());
        driver_.offerSharedRings(GetParam());
        zorvHostSetVirtualTime(true);
        heapAtStart_ = zorvHostHeapLiveBlocks();
    }
    void TearDown() override {
        returnsInTime("zorv_free", [] { zorv_free(); });
        zorvHostSetVirtualTime(false);
    }

    // Opens, with a connection known and the reader's next read pending at the driver.
    void openWithConnection(unsigned long long id) {
        ASSERT_EQ(zorv_init("frozen", &handler_), ZORV_STATUS_OK);
        _ZORV_TCP_CONNECTION connection{};
        connection.filteringFlags = ZORV_FILTER;
        const size_t connected = handler_.count(Callback::TcpConnected);
        driver_.queueMessages({tcpConnected(id, connection)});
        ASSERT_TRUE(handler_.waitFor(Callback::TcpConnected, connected + 1));
        ASSERT_TRUE(driver_.waitForReadsWaiting(1, 10s));
    }
    // zorv_free on a thread of its own while the test moves the library's clock on, a second
    // at a time, until it returns: its cancels come every 5 s of that clock.
    void freeMovingTheClock() {
        std::atomic<bool> freed{false};
        std::thread freeing([&] {
            zorv_free();
            freed = true;
        });
        returnsInTime("zorv_free", [&] {
            while (!freed) {
                zorvHostAdvanceTime(1000);
                std::this_thread::sleep_for(20ms);
            }
        });
        freeing.join();
    }

    // Closed, with every block the library took given back.
    void expectClosedAndNothingLeft() {
        EXPECT_EQ(zorv_getConnCount(), 4294967293u);
        EXPECT_EQ(zorvHostHeapLiveBlocks(), heapAtStart_) << "heap blocks left";
    }

    TempHostRoot root_;
    DriverDouble driver_{"Ctrlfrozen"};
    RecordingHandler handler_;
    long heapAtStart_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Transports, FreeBound, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Rings" : "Socket"; });

// The idle driver answered the reader's read with PENDING and then stopped: the reader's
// cancel gets no answer, and the stand-in ends the read itself. The library's clock does not
// move, so no cancel of zorv_free's own helps.
TEST_P(FreeBound, ReturnsWhenTheIdleDriverStopsWithTheReadPending) {
    ASSERT_EQ(zorv_init("frozen", &handler_), ZORV_STATUS_OK);
    ASSERT_TRUE(driver_.waitForReadsWaiting(1, 10s));
    ASSERT_TRUE(driver_.freeze());
    returnsInTime("zorv_free", [] { zorv_free(); });
    EXPECT_EQ(handler_.count(Callback::ThreadEnd), 1u);
    expectClosedAndNothingLeft();
}

// An application thread posts while the driver holds its write (answered PENDING, or not
// answered at all) and then stops. The poster holds apiLock; zorv_free waits for the reader
// and the write without it, and cuts the write loose with its cancel.
TEST_P(FreeBound, ReturnsWhileAPostWaitsForTheStoppedDriver) {
    for (const WriteRule& held : {WriteRule::pend(), WriteRule::silent()}) {
        SCOPED_TRACE(held.action == WriteRule::Pend ? "pending" : "silent");
        openWithConnection(7);
        const size_t before = driver_.requestCount();
        driver_.setWriteRule(held);
        std::atomic<bool> posted{false};
        _ZORV_STATUS status = ZORV_STATUS_OK;
        std::thread poster([&] {
            status = zorv_tcpPostSend(7, "held", 4);
            posted = true;
        });
        ASSERT_TRUE(driver_.waitForRequests(before + 1, 10s));
        ASSERT_TRUE(driver_.freeze());
        freeMovingTheClock();
        returnsInTime("the post", [&] { poster.join(); });
        EXPECT_TRUE(posted);
        EXPECT_EQ(status, ZORV_STATUS_OK) << "queued: the write's failure keeps it queued, as ever";
        expectClosedAndNothingLeft();
        driver_.dropConnections();  // thaws the double for the next round
        driver_.setWriteRule(WriteRule::accept());
    }
}

// The driver makes the request ring look full and never drains it: a post waits for room,
// holding apiLock and the ring; the reader's cancel finds no room. zorv_free's cancel makes
// the post give up, and the stand-in ends the reader's read on its own.
TEST_P(FreeBound, ReturnsWhenTheRequestRingStaysFull) {
    if (!GetParam()) GTEST_SKIP() << "the socket never waits for room: the library has far less outstanding than it holds";
    openWithConnection(9);
    ASSERT_TRUE(driver_.freeze());
    ASSERT_TRUE(driver_.fillRequestRings());
    std::atomic<bool> posted{false};
    std::thread poster([&] {
        zorv_tcpPostSend(9, "no room", 7);
        posted = true;
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(posted) << "the post waits for room";
    freeMovingTheClock();
    returnsInTime("the post", [&] { poster.join(); });
    expectClosedAndNothingLeft();
}

// An object of the application's that lives in the reader thread's thread-local storage: its
// destructor runs as the thread ends, after the library's code has returned.
struct Lingering {
    std::atomic<bool>* ended = nullptr;
    ~Lingering() {
        std::this_thread::sleep_for(200ms);
        if (ended != nullptr) *ended = true;
    }
};

// zorv_free returns only once the reader thread has ended, so that the application may free
// what the thread used, or unload the library, right after it.
TEST_P(FreeBound, ReturnsOnlyAfterTheReaderThreadHasEnded) {
    static std::atomic<bool> ended{false};
    ended = false;
    handler_.on(Callback::ThreadStart, [](const Callback&) {
        thread_local Lingering lingering;
        lingering.ended = &ended;
    });
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(zorv_init("frozen", &handler_), ZORV_STATUS_OK);
        ASSERT_TRUE(handler_.waitFor(Callback::ThreadStart, size_t(round) + 1));
        zorv_free();
        EXPECT_TRUE(ended) << "round " << round;
        ended = false;
    }
}

// A child forked while the library is open: its zorv_free forgets the parent's session at once
// and touches neither the parent's reader nor its device, which goes on serving the parent.
TEST_P(FreeBound, FreeInAForkedChildForgetsTheParentsSession) {
    ASSERT_EQ(zorv_init("frozen", &handler_), ZORV_STATUS_OK);
    ASSERT_TRUE(driver_.waitForReadsWaiting(1, 10s));
    const size_t reads = driver_.readsReceived();
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        alarm(20);  // a hang ends the child
        zorv_free();
        _exit(zorv_getConnCount() == 4294967293u ? 0 : 2);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child hung or crashed (signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0);

    _ZORV_TCP_CONNECTION connection{};
    driver_.queueMessages({tcpConnected(3, connection)});
    EXPECT_TRUE(handler_.waitFor(Callback::TcpConnected, 1)) << "the parent's session goes on";
    EXPECT_EQ(zorv_getConnCount(), 1u);
    EXPECT_EQ(driver_.readsCancelled(), 0u);
    EXPECT_GE(driver_.readsReceived(), reads);
    EXPECT_EQ(handler_.count(Callback::ThreadEnd), 0u);
}

}  // namespace
#endif  // _WIN32
