// zorv_init and zorv_free through the public header, with the driver double serving the device.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver_double.h"
#include "host_root.h"
#include "platform/testhooks.h"
#include "recording_handler.h"
#include "zorvapi.h"

namespace {

using namespace zorvapi;
using namespace zorvtest;
using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class Lifecycle : public ::testing::Test {
protected:
    void TearDown() override { zorv_free(); }
    std::string hive() const { return readFile(root_.path() + "/registry.reg"); }
    void seedHive(const std::string& text) { std::ofstream(root_.path() + "/registry.reg") << text; }

    TempHostRoot root_;
    DriverDouble driver_{"Ctrltestdrv"};
    RecordingHandler handler_;
};

TEST_F(Lifecycle, EveryExportReportsNotOpenBeforeInitAndAfterFree) {
    auto expectClosed = [] {
        unsigned char address[28] = {2, 0};
        _ZORV_RULE rule{};
        EXPECT_EQ(zorv_getConnCount(), 4294967293u);
        EXPECT_EQ(zorv_tcpPostSend(1, "x", 1), ZORV_STATUS_NOT_OPEN);
        EXPECT_EQ(zorv_tcpPostReceive(1, "x", 1), ZORV_STATUS_NOT_OPEN);
        EXPECT_EQ(zorv_tcpClose(1), ZORV_STATUS_NOT_OPEN);
        EXPECT_EQ(zorv_tcpSetConnectionState(1, 1), ZORV_STATUS_NOT_OPEN);
        EXPECT_EQ(zorv_tcpDisableFiltering(1), ZORV_STATUS_NOT_OPEN);
        EXPECT_EQ(zorv_tcpSetSockOpt(1, 1, "abcd", 4), ZORV_STATUS_NOT_OPEN);
        EXPECT_EQ(zorv_udpPostSend(1, address, "x", 1, nullptr), ZORV_STATUS_NOT_OPEN);
        EXPECT_EQ(zorv_udpPostReceive(1, address, "x", 1, nullptr), ZORV_STATUS_NOT_OPEN);
        EXPECT_EQ(zorv_udpSetConnectionState(1, 0), ZORV_STATUS_NOT_OPEN);
        EXPECT_EQ(zorv_udpDisableFiltering(1), ZORV_STATUS_NOT_OPEN);
        EXPECT_EQ(zorv_addRule(&rule, 1), ZORV_STATUS_NOT_OPEN);
        EXPECT_EQ(zorv_deleteRules(), ZORV_STATUS_NOT_OPEN);
        EXPECT_EQ(zorv_disableFiltering(), ZORV_STATUS_NOT_OPEN);
    };
    expectClosed();
    ASSERT_EQ(zorv_init("testdrv", &handler_), ZORV_STATUS_OK);
    EXPECT_EQ(zorv_getConnCount(), 0u);
    zorv_free();
    expectClosed();
    EXPECT_EQ(driver_.requestCount(), 0u);  // nothing reached the driver
}

TEST_F(Lifecycle, BadDriverNamesFailWithoutTouchingDeviceRegistryOrServices) {
    const std::string tooLong(300, 'a');
    for (const char* name : {static_cast<const char*>(nullptr), "", "test\\drv", "test/drv", "..\\x", tooLong.c_str()}) {
        EXPECT_EQ(zorv_init(name, &handler_), ZORV_STATUS_FAILED) << (name ? name : "(null)");
        EXPECT_EQ(zorv_getConnCount(), 4294967293u);
    }
    EXPECT_EQ(driver_.openConnections(), 0u);
    EXPECT_EQ(hive(), "");
    EXPECT_EQ(handler_.callbacks().size(), 0u);
}

TEST_F(Lifecycle, NullHandlerFailsAndLeavesTheLibraryClosed) {
    EXPECT_EQ(zorv_init("testdrv", nullptr), ZORV_STATUS_FAILED);
    EXPECT_EQ(zorv_getConnCount(), 4294967293u);
    // The device that was opened on the way has been closed again.
    for (int i = 0; i < 200 && driver_.openConnections() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(driver_.openConnections(), 0u);
}

TEST_F(Lifecycle, RunningDriverWithoutServiceKeyOpensAndLeavesTheLoadOrderAlone) {
#if defined(_WIN32)
    GTEST_SKIP() << "seeds and reads the Linux stand-in's hive file; on Windows the registry is the system's "
                    "(install_windows_test.cpp covers this through the registry API)";
#endif
    seedHive(
        "REGEDIT4\n\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\GroupOrderList]\n"
        "\"PNP_TDI\"=hex:02,00,00,00,05,00,00,00,09,00,00,00\n\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Tdx]\n"
        "\"Tag\"=dword:00000009\n");
    const std::string seeded = hive();
    // No service was registered, so there is no service key to keep a new tag in: the shared
    // list is left as it was, however often the library starts.
    for (int cycle = 1; cycle <= 3; ++cycle) {
        ASSERT_EQ(zorv_init("testdrv", &handler_), ZORV_STATUS_OK);
        EXPECT_TRUE(handler_.waitFor(Callback::ThreadStart, size_t(cycle)));
        EXPECT_EQ(hive(), seeded) << cycle;
        zorv_free();
    }
}

TEST_F(Lifecycle, TableThatCannotBeAllocatedFailsInitAndReleasesEverything) {
    // With an empty hive the first heap blocks zorv_init takes are the two id tables.
    for (int skip : {0, 1}) {
        const long live = zorvHostHeapLiveBlocks();
        zorvHostSetHeapFailure(skip, 1);
        EXPECT_EQ(zorv_init("testdrv", &handler_), ZORV_STATUS_FAILED) << skip;
        zorvHostSetHeapFailure(0, 0);
        EXPECT_EQ(zorv_getConnCount(), 4294967293u);
        EXPECT_EQ(zorvHostHeapLiveBlocks(), live) << skip;
    }
    EXPECT_EQ(handler_.callbacks().size(), 0u);
    ASSERT_EQ(zorv_init("testdrv", &handler_), ZORV_STATUS_OK);  // and a later init works
}

TEST_F(Lifecycle, MissingDeviceFailsAfterOneRegistrationAttempt) {
    EXPECT_EQ(zorv_init("nosuchdrv", &handler_), ZORV_STATUS_FAILED);
    EXPECT_EQ(zorv_getConnCount(), 4294967293u);
    EXPECT_EQ(handler_.callbacks().size(), 0u);
}

TEST_F(Lifecycle, SecondInitIsIgnoredAndTheFirstHandlerStays) {
    ASSERT_EQ(zorv_init("testdrv", &handler_), ZORV_STATUS_OK);
    RecordingHandler other;
    // While open the arguments are not looked at, not even names that would fail a first init.
    const std::string tooLong(300, 'a');
    for (const char* name : {"otherdrv", static_cast<const char*>(nullptr), "", "test/drv", tooLong.c_str()}) {
        EXPECT_EQ(zorv_init(name, &other), ZORV_STATUS_OK) << (name ? name : "(null)");
        EXPECT_EQ(zorv_init(name, nullptr), ZORV_STATUS_OK) << (name ? name : "(null)");
    }
    EXPECT_EQ(driver_.openConnections(), 1u);
    zorv_free();
    EXPECT_EQ(handler_.count(Callback::ThreadEnd), 1u);
    EXPECT_EQ(other.callbacks().size(), 0u);
}

TEST_F(Lifecycle, InitFreeCyclesStartAFreshReaderEachTime) {
    for (int cycle = 1; cycle <= 3; ++cycle) {
        ASSERT_EQ(zorv_init("testdrv", &handler_), ZORV_STATUS_OK) << cycle;
        EXPECT_EQ(zorv_getConnCount(), 0u);
        zorv_free();
        // onThreadEnd has run by the time zorv_free returns.
        EXPECT_EQ(handler_.count(Callback::ThreadStart), size_t(cycle));
        EXPECT_EQ(handler_.count(Callback::ThreadEnd), size_t(cycle));
        EXPECT_EQ(zorv_getConnCount(), 4294967293u);
    }
}

TEST_F(Lifecycle, FreeWithoutInitAndTwiceDoesNothing) {
    zorv_free();
    zorv_free();
    EXPECT_EQ(zorv_getConnCount(), 4294967293u);
    ASSERT_EQ(zorv_init("testdrv", &handler_), ZORV_STATUS_OK);
    zorv_free();
    zorv_free();
    EXPECT_EQ(handler_.count(Callback::ThreadEnd), 1u);
}

TEST_F(Lifecycle, FreeFromACallbackReturnsWithoutEffect) {
    handler_.on(Callback::ThreadStart, [](const Callback&) { zorv_free(); });
    ASSERT_EQ(zorv_init("testdrv", &handler_), ZORV_STATUS_OK);
    ASSERT_TRUE(handler_.waitFor(Callback::ThreadStart, 1));
    EXPECT_EQ(zorv_getConnCount(), 0u);  // still open
    EXPECT_EQ(handler_.count(Callback::ThreadEnd), 0u);
}

TEST_F(Lifecycle, ConcurrentFreesBothReturnAndCloseOnce) {
    ASSERT_EQ(zorv_init("testdrv", &handler_), ZORV_STATUS_OK);
    std::thread first([] { zorv_free(); });
    std::thread second([] { zorv_free(); });
    first.join();
    second.join();
    EXPECT_EQ(handler_.count(Callback::ThreadEnd), 1u);
    EXPECT_EQ(zorv_getConnCount(), 4294967293u);
}

TEST_F(Lifecycle, RuleRequestsRacingFreeSeeAnOpenOrAClosedLibraryAndLeaveNoBlock) {
    // The rule requests write without apiLock. Whatever moment zorv_free picks, each request
    // finds the library open (accepted, or cut short by the stop) or closed, and once
    // zorv_free has returned no block of the pool is left on the heap.
    const bool counting = zorvHostHooksAvailable();
    const long live = zorvHostHeapLiveBlocks();
    std::atomic<bool> done{false};
    std::atomic<int> otherResults{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&done, &otherResults, t] {
            _ZORV_RULE rule{};
            while (!done) {
                const _ZORV_STATUS status = t % 2 == 0 ? zorv_addRule(&rule, t) : zorv_deleteRules();
                if (status != ZORV_STATUS_OK && status != ZORV_STATUS_FAILED && status != ZORV_STATUS_NOT_OPEN) {
                    ++otherResults;
                }
            }
        });
    int leftOver = 0;
    for (int cycle = 0; cycle < 200; ++cycle) {
        ASSERT_EQ(zorv_init("testdrv", &handler_), ZORV_STATUS_OK) << cycle;
        zorv_free();
        if (counting && zorvHostHeapLiveBlocks() != live) ++leftOver;
    }
    done = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(otherResults.load(), 0);
    EXPECT_EQ(leftOver, 0) << "cycles after which pool blocks were still on the heap";
    if (counting) {
        EXPECT_EQ(zorvHostHeapLiveBlocks(), live);
    }
}

TEST_F(Lifecycle, DriverGoingAwayEndsTheReaderAndFreeStillCleansUp) {
    ASSERT_EQ(zorv_init("testdrv", &handler_), ZORV_STATUS_OK);
    ASSERT_TRUE(driver_.waitForReadsWaiting(1, 10s));
    driver_.dropConnections();
    EXPECT_TRUE(handler_.waitFor(Callback::ThreadEnd, 1));
    EXPECT_EQ(zorv_getConnCount(), 0u);  // open without a reader
    EXPECT_EQ(zorv_tcpPostSend(1, "x", 1), ZORV_STATUS_NO_SUCH_ID);
    zorv_free();
    EXPECT_EQ(zorv_getConnCount(), 4294967293u);
    EXPECT_EQ(handler_.count(Callback::ThreadEnd), 1u);
}

}  // namespace

#ifdef ZORV_DOUBLE_DRIVER
#include <csignal>
#include <filesystem>
#include <sys/stat.h>

namespace {

// zorv_init on a machine where the driver is installed as an image but not registered: the
// library registers and starts the service itself (the image serves its device with the
// driver double).
class Registration : public Lifecycle {
protected:
    void install(const std::string& name) {
        namespace fs = std::filesystem;
        ASSERT_TRUE(root_.makeFolder("system32/drivers"));
        const std::string image = root_.path() + "/system32/drivers/" + name + ".sys";
        fs::copy_file(ZORV_DOUBLE_DRIVER, image, fs::copy_options::overwrite_existing);
        chmod(image.c_str(), 0755);
        name_ = name;
    }
    void TearDown() override {
        zorv_free();
        unsetenv("ZORV_DOUBLE_OPEN_ANSWER");
        const std::string pidText = readFile(root_.path() + "/run/" + name_ + ".pid");
        const pid_t pid = pidText.empty() ? 0 : pid_t(std::stol(pidText));
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        for (int i = 0; i < 500 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
    }
    size_t starts() const {
        const std::string text = readFile(root_.path() + "/run/" + name_ + ".starts");
        return size_t(std::count(text.begin(), text.end(), '\n'));
    }
    std::string name_;
};

TEST_F(Registration, UnregisteredDriverIsRegisteredStartedAndOpened) {
    install("regdrv");
    ASSERT_EQ(zorv_init("regdrv", &handler_), ZORV_STATUS_OK);
    EXPECT_TRUE(handler_.waitFor(Callback::ThreadStart, 1));
    EXPECT_EQ(zorv_getConnCount(), 0u);
    EXPECT_EQ(starts(), 1u);
    const std::string text = hive();
    EXPECT_NE(text.find("\"Type\"=dword:00000001"), std::string::npos) << text;
    EXPECT_NE(text.find("\"Start\"=dword:00000001"), std::string::npos) << text;
    EXPECT_NE(text.find("\"Group\"=\"PNP_TDI\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"ImagePath\"=\"system32\\\\drivers\\\\regdrv.sys\""), std::string::npos) << text;
}

TEST_F(Registration, SecondOpenFailingEndsAfterExactlyOneRegistration) {
    install("denydrv");
    setenv("ZORV_DOUBLE_OPEN_ANSWER", "5", 1);
    EXPECT_EQ(zorv_init("denydrv", &handler_), ZORV_STATUS_FAILED);
    EXPECT_EQ(starts(), 1u);
    EXPECT_EQ(zorv_getConnCount(), 4294967293u);
    EXPECT_EQ(handler_.callbacks().size(), 0u);
    EXPECT_NE(hive().find("Services\\denydrv]"), std::string::npos);
}

}  // namespace
#endif
