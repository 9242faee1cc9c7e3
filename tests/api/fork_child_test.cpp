// A child forked while the library is open never uses its parent's session: every export finds
// the library closed without waiting for a lock that a thread of the parent held at the fork,
// nothing goes to the driver on the parent's connection, and zorv_init opens a session of the
// child's own, on a connection of its own. The parent's session goes on throughout. Both
// transports of the device link; each child ends by itself (alarm as the guard).
#if defined(_WIN32)
#include <gtest/gtest.h>

TEST(ForkedChild, RunsOnlyWhereThereIsFork) { GTEST_SKIP() << "Windows has no fork"; }
#else
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "driver_double.h"
#include "host_root.h"
#include "recording_handler.h"
#include "zorvapi.h"
#include "zorvapi_owner.h"

namespace {

using namespace zorvapi;
using namespace zorvtest;
using namespace std::chrono_literals;

constexpr unsigned int NOT_OPEN_COUNT = 4294967293u;
constexpr uint32_t MSG_TCP_SEND = 3;

// ThreadSanitizer cannot follow a thread started in the child of a multi-threaded fork (it
// ends such a child, or loses track of its threads).
#if defined(__SANITIZE_THREAD__)
constexpr bool THREADS_IN_A_FORKED_CHILD = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool THREADS_IN_A_FORKED_CHILD = false;
#else
constexpr bool THREADS_IN_A_FORKED_CHILD = true;
#endif
#else
constexpr bool THREADS_IN_A_FORKED_CHILD = true;
#endif

// Runs `body` in a forked child, which exits with its result (0 for success) and is ended by
// SIGALRM should it hang. Returns the exit code, or 128 + the signal that ended it.
int inForkedChild(const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        alarm(20);
        _exit(body());
    }
    if (child < 0) return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

class ForkedChild : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.ok());
        ASSERT_TRUE(parentDriver_.serving());
        ASSERT_TRUE(childDriver_.serving());
        parentDriver_.offerSharedRings(GetParam());
        childDriver_.offerSharedRings(GetParam());
        ASSERT_EQ(zorv_init("forkparent", &handler_), ZORV_STATUS_OK);
        _ZORV_TCP_CONNECTION connection{};
        connection.filteringFlags = ZORV_FILTER;
        parentDriver_.queueMessages({tcpConnected(7, connection)});
        ASSERT_TRUE(handler_.waitFor(Callback::TcpConnected, 1));
        ASSERT_TRUE(parentDriver_.waitForReadsWaiting(1, 10s));
    }
    void TearDown() override { zorv_free(); }

    // The parent's session still works: a new connection reaches its handler and a post on
    // it reaches its driver.
    void expectParentSessionWorks(unsigned long long id) {
        _ZORV_TCP_CONNECTION connection{};
        connection.filteringFlags = ZORV_FILTER;
        const size_t connected = handler_.count(Callback::TcpConnected);
        parentDriver_.queueMessages({tcpConnected(id, connection)});
        EXPECT_TRUE(handler_.waitFor(Callback::TcpConnected, connected + 1));
        const size_t before = parentDriver_.requestCount();
        EXPECT_EQ(zorv_tcpPostSend(id, "parent", 6), ZORV_STATUS_OK);
        ASSERT_TRUE(parentDriver_.waitForRequests(before + 1, 10s));
        const RecordedRequest last = parentDriver_.requests().back();
        EXPECT_EQ(last.message.code, MSG_TCP_SEND);
        EXPECT_EQ(last.message.id, id);
        EXPECT_EQ(handler_.count(Callback::ThreadEnd), 0u);
        EXPECT_EQ(parentDriver_.openConnections(), 1u);
    }

    TempHostRoot root_;
    DriverDouble parentDriver_{"Ctrlforkparent"};
    DriverDouble childDriver_{"Ctrlforkchild"};
    RecordingHandler handler_;
};

INSTANTIATE_TEST_SUITE_P(Transports, ForkedChild, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Rings" : "Socket"; });

// Every export that needs the device answers as for a closed one, at once, also while a
// thread of the parent held the library's lock at the fork (a post whose write the driver
// keeps pending). The child's result is the 1-based index of the first export that answered
// otherwise.
TEST_P(ForkedChild, ExportsInTheChildFindTheLibraryClosed) {
    const std::vector<std::function<bool()>> exports = {
        [] { return zorv_tcpPostSend(7, "child", 5) == ZORV_STATUS_NOT_OPEN; },
        [] { return zorv_tcpPostReceive(7, "child", 5) == ZORV_STATUS_NOT_OPEN; },
        [] { return zorv_tcpClose(7) == ZORV_STATUS_NOT_OPEN; },
        [] { return zorv_tcpSetConnectionState(7, 1) == ZORV_STATUS_NOT_OPEN; },
        [] { return zorv_tcpDisableFiltering(7) == ZORV_STATUS_NOT_OPEN; },
        [] {
            const int value = 1;
            return zorv_tcpSetSockOpt(7, 1, reinterpret_cast<const char*>(&value), 4) == ZORV_STATUS_NOT_OPEN;
        },
        [] {
            unsigned char address[28] = {2};
            return zorv_udpPostSend(8, address, "d", 1, nullptr) == ZORV_STATUS_NOT_OPEN &&
                   zorv_udpPostReceive(8, address, "d", 1, nullptr) == ZORV_STATUS_NOT_OPEN;
        },
        [] { return zorv_udpSetConnectionState(8, 1) == ZORV_STATUS_NOT_OPEN; },
        [] { return zorv_udpDisableFiltering(8) == ZORV_STATUS_NOT_OPEN; },
        [] {
            _ZORV_RULE rule{};
            return zorv_addRule(&rule, 0) == ZORV_STATUS_NOT_OPEN;
        },
        [] { return zorv_deleteRules() == ZORV_STATUS_NOT_OPEN; },
        [] {
            _ZORV_OWNER owner{};
            return zorv_queryOwner(7, false, &owner) == ZORV_STATUS_NOT_OPEN;
        },
        [] { return zorv_disableFiltering() == ZORV_STATUS_NOT_OPEN; },
        [] { return zorv_getConnCount() == NOT_OPEN_COUNT; },
        [] {
            const unsigned int previous = zorv_setTCPTimeout(1000);
            return zorv_setTCPTimeout(previous) == 1000u;
        },
        [] {
            zorv_free();
            return zorv_getConnCount() == NOT_OPEN_COUNT;
        },
    };
    const auto runExports = [&exports] {
        for (size_t i = 0; i < exports.size(); ++i)
            if (!exports[i]()) return static_cast<int>(i + 1);
        return 0;
    };

    for (const bool lockHeld : {false, true}) {
        SCOPED_TRACE(lockHeld ? "a post of the parent holds the lock" : "no lock held");
        std::thread poster;
        std::atomic<_ZORV_STATUS> posted{ZORV_STATUS_FAILED};
        if (lockHeld) {
            parentDriver_.queueWriteRule(WriteRule::pend());
            poster = std::thread([&] { posted = zorv_tcpPostSend(7, "held", 4); });
            ASSERT_TRUE(parentDriver_.waitForWritesPending(1, 10s));
        }
        const size_t requests = parentDriver_.requestCount();

        EXPECT_EQ(inForkedChild(runExports), 0) << "0: all closed; 1 to " << exports.size()
                                                << ": that export; 142: the child hung";
        EXPECT_EQ(parentDriver_.requestCount(), requests) << "the child wrote on the parent's connection";

        if (lockHeld) {
            ASSERT_TRUE(parentDriver_.releaseWrite());
            poster.join();
            EXPECT_EQ(posted.load(), ZORV_STATUS_OK);
        }
        expectParentSessionWorks(lockHeld ? 11 : 10);
    }
}

// zorv_init in the child forgets the parent's session and opens one of its own: a connection
// of its own to its driver (on the rings too), its own reader thread, its handler's events, its
// posts, its zorv_free. Child results: 1 init, 2 no event, 3 wrong count, 4 post, 5 free.
TEST_P(ForkedChild, InitInTheChildOpensASessionOfItsOwn) {
    if (!THREADS_IN_A_FORKED_CHILD) GTEST_SKIP() << "the child's reader thread is beyond ThreadSanitizer";
    const size_t parentRequests = parentDriver_.requestCount();
    const size_t parentReads = parentDriver_.readsReceived();
    std::atomic<int> result{-1};
    std::thread child([&] {
        result = inForkedChild([] {
            RecordingHandler own;
            if (zorv_init("forkchild", &own) != ZORV_STATUS_OK) return 1;
            if (!own.waitFor(Callback::TcpConnected, 1)) return 2;
            if (own.callbacksOf(Callback::TcpConnected)[0].id != 5 || zorv_getConnCount() != 1) return 3;
            if (zorv_tcpPostSend(5, "child", 5) != ZORV_STATUS_OK) return 4;
            zorv_free();
            return own.count(Callback::ThreadEnd) == 1 && zorv_getConnCount() == NOT_OPEN_COUNT ? 0 : 5;
        });
    });
    // The child's reader waits on the child's own device; its connection gets the event.
    ASSERT_TRUE(childDriver_.waitForReadsWaiting(1, 15s));
    EXPECT_EQ(childDriver_.openConnections(), 1u);
    _ZORV_TCP_CONNECTION connection{};
    connection.filteringFlags = ZORV_FILTER;
    childDriver_.queueMessages({tcpConnected(5, connection)});
    child.join();
    EXPECT_EQ(result.load(), 0);

    std::vector<std::string> posted;
    for (const RecordedRequest& request : childDriver_.requests())
        if (request.kind == RecordedRequest::Write && request.message.code == MSG_TCP_SEND && request.message.id == 5)
            posted.emplace_back(request.message.payload.begin(), request.message.payload.end());
    EXPECT_EQ(posted, std::vector<std::string>{"child"});

    EXPECT_EQ(parentDriver_.requestCount(), parentRequests) << "the child wrote on the parent's connection";
    EXPECT_EQ(parentDriver_.readsCancelled(), 0u);
    EXPECT_GE(parentDriver_.readsReceived(), parentReads);
    expectParentSessionWorks(12);
}

}  // namespace
#endif  // _WIN32
