// Stress: application threads call every export at random while a driver process floods the
// library with random events, the main thread cycles zorv_free and zorv_init, and the driver is
// killed (SIGKILL) or stopped (SIGSTOP, a driver that no longer answers anything) at random
// points and started again. Bounded in cycles and calls. Meant for
// the ThreadSanitizer build above all, where any race ends the run; in every build zorv_free
// must return each time, and at the end no library thread and no heap block may be left.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host_root.h"
#include "null_handler.h"
#include "platform/testhooks.h"
#include "zorvapi.h"

extern char** environ;

namespace {

using namespace zorvapi;

constexpr int CYCLES = 24;
constexpr int APPLICATION_THREADS = 6;
constexpr uint64_t IDS = 8;  // the ids the driver reports, and more
constexpr auto CALL_LIMIT = std::chrono::seconds(30);  // watchdog on zorv_free and zorv_init

size_t threadCount() {
    size_t n = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks))
            if (entry->d_name[0] != '.') ++n;
        closedir(tasks);
    }
    return n;
}

// pthread_join returns once the thread has ended, which can be a moment before the kernel
// takes it off /proc/self/task: the count is read again until it is down to `expected`, within
// a bound, so that only a thread that really stays is counted.
size_t settledThreadCount(size_t expected) {
    size_t n = threadCount();
    for (int i = 0; i < 5000 && n > expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        n = threadCount();
    }
    return n;
}

// Aborts the test program when a guarded call does not return in time: a hang is a failure,
// and this reports which call hung instead of waiting for CTest's limit.
class Watchdog {
public:
    Watchdog() : thread_([this] { watch(); }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    template <class Call>
    void guard(const char* what, Call call) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            what_ = what;
            ++generation_;
        }
        changed_.notify_all();
        call();
        std::lock_guard<std::mutex> lock(mutex_);
        what_ = nullptr;
    }

private:
    void watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!done_) {
            if (what_ == nullptr) {
                changed_.wait(lock);
                continue;
            }
            const unsigned generation = generation_;
            if (!changed_.wait_for(lock, CALL_LIMIT, [&] { return done_ || what_ == nullptr || generation_ != generation; })) {
                std::fprintf(stderr, "%s did not return within %lld s\n", what_,
                             static_cast<long long>(CALL_LIMIT.count()));
                std::abort();
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    const char* what_ = nullptr;
    unsigned generation_ = 0;
    bool done_ = false;
    std::thread thread_;
};

// The application's handler: answers data events by posting the data back, as a filter does,
// and now and then calls another export from the callback.
class EchoHandler : public zorvtest::NullHandler {
public:
    std::atomic<unsigned> events{0};

    void onTcpConnected(unsigned long long id, _ZORV_TCP_CONNECTION*) override {
        ++events;
        zorv_tcpSetSockOpt(id, 1, "\1\0\0\0", 4);
    }
    void onTcpReceive(unsigned long long id, const char* buf, int len) override {
        ++events;
        zorv_tcpPostReceive(id, buf, len);
    }
    void onTcpSend(unsigned long long id, const char* buf, int len) override {
        ++events;
        zorv_tcpPostSend(id, buf, len);
        if (len % 7 == 0) zorv_tcpDisableFiltering(id);
    }
    void onTcpCanSend(unsigned long long id) override {
        ++events;
        zorv_tcpSetConnectionState(id, 0);
    }
    void onUdpReceive(unsigned long long id, const unsigned char* address, const char* buf, int len,
                      _ZORV_UDP_OPTIONS* options) override {
        ++events;
        zorv_udpPostReceive(id, address, buf, len, options);
    }
    void onUdpSend(unsigned long long id, const unsigned char* address, const char* buf, int len,
                   _ZORV_UDP_OPTIONS* options) override {
        ++events;
        zorv_udpPostSend(id, address, buf, len, options);
    }
    void onUdpConnectRequest(unsigned long long, _ZORV_UDP_CONNECT_REQUEST*) override {
        ++events;
        zorv_getConnCount();
    }
};

// Against a stopped driver a zorv_init that opens the library waits out two opens of 10 s each,
// and a zorv_free that races it waits for it: the application threads leave zorv_init alone in
// the sessions whose driver is to stop, and the stop comes once none of theirs is under way.
std::atomic<bool> driverStopping{false};
std::atomic<unsigned> initsUnderWay{0};
// Until the driver has stopped in such a session, they leave zorv_free alone too, so that the
// stop finds the session open, its reader idle.
std::atomic<bool> keepSession{false};

// One call of an export, picked at random.
void randomCall(std::mt19937& random, EchoHandler* handler) {
    const unsigned long long id = 1 + random() % (IDS + 2);
    static const std::string data(20000, 'z');
    const int len = int(random() % 3 == 0 ? 17000 : random() % 100);
    unsigned char address[28] = {2, 0, 0, 53, 127, 0, 0, 1};
    _ZORV_RULE rule{};
    rule.protocol = 6;
    switch (random() % 20) {
        case 0: zorv_tcpPostSend(id, data.data(), len); break;
        case 1: zorv_tcpPostReceive(id, data.data(), len); break;
        case 2: zorv_tcpClose(id); break;
        case 3: zorv_tcpSetConnectionState(id, int(random() % 2)); break;
        case 4: zorv_tcpDisableFiltering(id); break;
        case 5: zorv_tcpSetSockOpt(id, 3, "\1\0\0\0", 4); break;
        case 6: zorv_udpPostSend(id, address, data.data(), len, nullptr); break;
        case 7: zorv_udpPostReceive(id, address, data.data(), len, nullptr); break;
        case 8: zorv_udpSetConnectionState(id, int(random() % 2)); break;
        case 9: zorv_udpDisableFiltering(id); break;
        case 10: zorv_addRule(&rule, int(random() % 2)); break;
        case 11: zorv_deleteRules(); break;
        case 12: zorv_getConnCount(); break;
        case 13: zorv_setTCPTimeout(1000 + random() % 100000); break;
        // zorv_disableFiltering waits up to 30 s for releases: on the virtual clock that wait
        // passes at once.
        case 14: zorv_disableFiltering(); break;
        case 15:  // OK at once while open
            ++initsUnderWay;
            if (!driverStopping) zorv_init("Stress", handler);
            --initsUnderWay;
            break;
        case 16:  // racing the main thread's cycle
            if (!keepSession) zorv_free();
            break;
        case 17: zorv_registerDriver("StressAbsent"); break;  // no image: fails, touches the registry
        case 18: zorv_unRegisterDriver("StressAbsent"); break;
        default: zorv_tcpPostSend(id, nullptr, 0); break;
    }
}

// The driver process: started, and killed with SIGKILL.
class DriverProcess {
public:
    ~DriverProcess() { kill(); }

    // `rings`: the driver takes the device link's shared rings; otherwise it stays on the socket.
    bool start(unsigned seed, bool rings) {
        int ready[2];
        if (pipe(ready) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ready[1], 1);
        posix_spawn_file_actions_addclose(&actions, ready[0]);
        const std::string seedText = std::to_string(seed);
        char* argv[] = {const_cast<char*>(ZORV_STRESS_DRIVER), const_cast<char*>(seedText.c_str()),
                        const_cast<char*>(rings ? "rings" : "socket"), nullptr};
        const bool spawned = posix_spawn(&pid_, ZORV_STRESS_DRIVER, &actions, nullptr, argv, environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        close(ready[1]);
        char line[8] = {};
        const bool up = spawned && read(ready[0], line, sizeof line) > 0;
        close(ready[0]);
        if (!spawned) pid_ = -1;
        return up;
    }

    // Stops the process where it is: it answers nothing from now on, until killed.
    void freeze() {
        if (pid_ > 0) ::kill(pid_, SIGSTOP);
    }
    // Makes it idle and then stop: it sends no more events and stops once the library's read
    // waits (answered PENDING). A library without a reader (closed by a racing zorv_free) issues
    // no read: after 2 s the process is stopped where it is.
    void freezeIdle() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGUSR1);
        int status = 0;
        for (int i = 0; i < 200; ++i) {
            if (waitpid(pid_, &status, WNOHANG | WUNTRACED) == pid_ && WIFSTOPPED(status)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        freeze();
    }

    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// On either transport of the device link.
class Stress : public ::testing::TestWithParam<bool> {};

TEST_P(Stress, ExportsFromManyThreadsWhileEventsArriveTheLibraryCyclesAndTheDriverDies) {
    zorvtest::TempHostRoot root;
    ASSERT_TRUE(root.ok());
    zorvHostSetVirtualTime(true);
    const long heapAtStart = zorvHostHeapLiveBlocks();

    EchoHandler handler;
    Watchdog watchdog;
    // Counted once a thread runs: a sanitizer's own background thread starts with the first.
    const size_t threadsAtStart = threadCount();
    DriverProcess driver;
    std::mt19937 random(20261224);
    ASSERT_TRUE(driver.start(random(), GetParam()));

    std::atomic<bool> stop{false};
    std::atomic<unsigned> calls{0};
    std::vector<std::thread> application;
    for (int t = 0; t < APPLICATION_THREADS; ++t) {
        application.emplace_back([&, seed = unsigned(random())] {
            std::mt19937 own(seed);
            while (!stop) {
                randomCall(own, &handler);
                ++calls;
            }
        });
    }

    unsigned opened = 0, frozen = 0;
    for (int cycle = 0; cycle < CYCLES; ++cycle) {
        // The driver dies at a random point of every third session, before or during zorv_free,
        // and stops (SIGSTOP) in about every sixth, idle before zorv_free or anywhere during it:
        // zorv_free must return all the same, its cancels coming every 5 s of the library's
        // clock, which moves on meanwhile.
        const unsigned fate = random() % 6;
        const bool killDriver = fate < 2, freezeDriver = fate == 2;
        const bool duringFree = random() % 2 == 0;
        driverStopping = freezeDriver;
        keepSession = freezeDriver;
        _ZORV_STATUS status = ZORV_STATUS_FAILED;
        watchdog.guard("zorv_init", [&] { status = zorv_init("Stress", &handler); });
        if (status == ZORV_STATUS_OK) ++opened;
        // Let events and calls run into this session for a while: a bounded number of events,
        // or of application calls when the driver is gone.
        const unsigned eventsBefore = handler.events, callsBefore = calls;
        const unsigned wanted = 20 + random() % 200;
        watchdog.guard("the wait for events and calls", [&] {
            while (handler.events - eventsBefore < wanted && calls - callsBefore < 200 * wanted)
                std::this_thread::yield();
        });
        if (killDriver && !duringFree) driver.kill();
        if (freezeDriver) {
            watchdog.guard("the application threads' zorv_init", [] {
                while (initsUnderWay != 0) std::this_thread::yield();
            });
        }
        if (freezeDriver && !duringFree) driver.freezeIdle();
        keepSession = false;
        if (freezeDriver) ++frozen;
        std::thread killer;
        if (killDriver && duringFree) killer = std::thread([&] { driver.kill(); });
        if (freezeDriver && duringFree) killer = std::thread([&] { driver.freeze(); });
        std::atomic<bool> freeing{true};
        std::thread clock;
        if (freezeDriver)
            clock = std::thread([&] {
                while (freeing) {
                    zorvHostAdvanceTime(1000);
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            });
        watchdog.guard("zorv_free", [] { zorv_free(); });
        freeing = false;
        if (clock.joinable()) clock.join();
        if (killer.joinable()) killer.join();
        if (killDriver || freezeDriver) {
            driver.kill();
            driverStopping = false;
            ASSERT_TRUE(driver.start(random(), GetParam()));
        }
    }

    stop = true;
    watchdog.guard("the application threads' last calls", [&] {
        for (std::thread& t : application) t.join();
    });
    watchdog.guard("zorv_free", [] { zorv_free(); });
    driver.kill();
    zorvHostSetVirtualTime(false);

    std::printf("%u of %d sessions opened, %u with the driver stopped, %u events handled, %u calls\n", opened,
                CYCLES, frozen, handler.events.load(), calls.load());
    EXPECT_GT(opened, unsigned(CYCLES / 2)) << "most sessions must open";
    EXPECT_GT(handler.events.load(), 0u);
    EXPECT_EQ(zorv_getConnCount(), 4294967293u);
    EXPECT_EQ(zorvHostHeapLiveBlocks(), heapAtStart) << "heap blocks left";
    EXPECT_EQ(settledThreadCount(threadsAtStart), threadsAtStart) << "threads left";
}

INSTANTIATE_TEST_SUITE_P(Transports, Stress, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Rings" : "Socket"; });

}  // namespace
