// A program that frees the library and unloads it at once, again and again: zorv_free returns
// only when the reader thread (and every thread of the device link) has ended, so no thread is
// left to run in the unmapped library. This program does not link the library; it loads the
// shipped one by path, so that dlclose really unmaps it.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>

#include "driver_double.h"
#include "host_root.h"
#include "zorvapi_c.h"

namespace {

using namespace std::chrono_literals;

TEST(Unload, FreeThenUnloadAtOnceLeavesNoThreadInTheLibrary) {
    zorvtest::TempHostRoot root;
    ASSERT_TRUE(root.ok());
    zorvtest::DriverDouble driver("Ctrlunload");
    ASSERT_TRUE(driver.serving());
    for (int round = 0; round < 25; ++round) {
        driver.offerSharedRings(round % 2 == 0);
        void* library = dlopen(ZORV_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        auto init = reinterpret_cast<zorvapi_status (*)(const char*, const zorvapi_handler*)>(dlsym(library, "zorvapi_init"));
        auto release = reinterpret_cast<void (*)()>(dlsym(library, "zorvapi_free"));
        ASSERT_NE(init, nullptr);
        ASSERT_NE(release, nullptr);
        zorvapi_handler handler{};
        ASSERT_EQ(init("unload", &handler), ZORVAPI_STATUS_OK);
        zorvapi::_ZORV_TCP_CONNECTION connection{};
        connection.filteringFlags = zorvapi::ZORV_FILTER;
        driver.queueMessages({zorvtest::tcpConnected(uint64_t(round) + 1, connection)});
        ASSERT_TRUE(driver.waitForReadsWaiting(1, 10s)) << "round " << round;
        release();
        ASSERT_EQ(dlclose(library), 0) << dlerror();
        ASSERT_EQ(dlopen(ZORV_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the library stays loaded";
    }
}

}  // namespace
