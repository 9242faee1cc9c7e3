// How zorvnet stops: its stop signal is caught on whichever thread the kernel picks, and an
// idle driver, whose threads wait without any timeout, must be woken by the signal itself.
#include "harness.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/syscall.h>

#include <fstream>
#include <future>

namespace {

using namespace zorvtest;

zorvnet::Driver* stopped = nullptr;
void stopOnSignal(int) {
    if (stopped) stopped->stop();  // as zorvnet's own handler does
}

// The thread of this process named `name` (as ps shows it), 0 when there is none.
pid_t threadNamed(const std::string& name) {
    pid_t found = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string text;
            if (std::getline(comm, text) && text == name) found = pid_t(std::atoi(entry->d_name));
        }
        closedir(tasks);
    }
    return found;
}

class Stop : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        struct sigaction action {};
        action.sa_handler = stopOnSignal;
        sigemptyset(&action.sa_mask);
        ASSERT_EQ(sigaction(SIGUSR2, &action, &previous_), 0);
    }
    void TearDown() override {
        sigaction(SIGUSR2, &previous_, nullptr);
        DriverFixture::TearDown();
    }
    struct sigaction previous_ {};
};

// An idle driver (no UDP endpoint, so no idle timeout either: both threads wait without a
// limit) with a library attached is stopped by the signal alone, whichever thread takes it:
// one of its own (whose wait the signal cuts short) or another (whose handler must wake both).
// A stop that waited for a timeout would never come: the bound only keeps a hang from holding
// the suite.
TEST_F(Stop, AnIdleDriverIsWokenByTheStopSignalOnWhicheverThreadTakesIt) {
    enum Taker { Relaying, Link, Other };
    for (Taker taker : {Relaying, Link, Other}) {
        SCOPED_TRACE(taker == Relaying ? "the relaying thread" : taker == Link ? "the link thread" : "another thread");
        Upstream up;
        zorvnet::Config config;
        zorvnet::ForwardPair pair;
        pair.listen = loopback();
        pair.upstream = loopback(up.port());
        config.pairs.push_back(pair);
        config.busyPollUs = 0;
        auto driver = std::make_unique<zorvnet::Driver>(config, devicePath_, &clock_);
        std::string error;
        ASSERT_TRUE(driver->start(error)) << error;
        stopped = driver.get();
        std::promise<pid_t> loopThread;
        std::future<void> ran = std::async(std::launch::async, [&] {
            loopThread.set_value(pid_t(syscall(SYS_gettid)));
            driver->run();
        });
        const pid_t loop = loopThread.get_future().get();
        DeviceClient library(devicePath_);
        ASSERT_EQ(library.open().status, 0u);  // both threads have turned at least once
        pid_t link = 0;
        for (int i = 0; i < LIMIT_MS && (link = threadNamed("zorvnet-link")) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_NE(link, 0);
        const pid_t target = taker == Relaying ? loop : taker == Link ? link : pid_t(syscall(SYS_gettid));
        ASSERT_EQ(syscall(SYS_tgkill, getpid(), target, SIGUSR2), 0);
        bool ended = ran.wait_for(std::chrono::milliseconds(LIMIT_MS)) == std::future_status::ready;
        EXPECT_TRUE(ended) << "the stop signal did not end the driver";
        if (!ended) driver->stop();
        ran.get();
        stopped = nullptr;
        driver.reset();
        struct stat info {};
        EXPECT_NE(stat(devicePath_.c_str(), &info), 0) << "the device is left behind";
    }
}

}  // namespace
