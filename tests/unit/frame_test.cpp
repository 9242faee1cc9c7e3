// The library frame before zorv_init: the context at load, the two small exports, the guards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "driver_double.h"
#include "frame/context.h"
#include "host_root.h"
#include "null_handler.h"
#include "zorvapi.h"

namespace {

using namespace zorvapi;

bool otherThreadCanEnter(CRITICAL_SECTION* cs) {
    bool entered = false;
    std::thread other([&] {
        entered = TryEnterCriticalSection(cs);
        if (entered) LeaveCriticalSection(cs);
    });
    other.join();
    return entered;
}

TEST(LibraryFrame, LoadCreatesEventsAndLeavesHandlesInvalid) {
    EXPECT_NE(gContext.stopEvent, nullptr);
    EXPECT_NE(gContext.readEvent, nullptr);
    EXPECT_NE(gContext.writeEvent, nullptr);
    EXPECT_EQ(WaitForSingleObject(gContext.stopEvent, 0), WAIT_TIMEOUT);
    EXPECT_EQ(gContext.deviceHandle.load(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(gContext.threadHandle, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(gContext.initialized);
}

TEST(LibraryFrame, TimeoutSetterReturnsThePreviousValueStartingAtTwoHours) {
    EXPECT_EQ(zorv_setTCPTimeout(0), 7200000u);
    EXPECT_EQ(zorv_setTCPTimeout(600), 0u);
    EXPECT_EQ(zorv_setTCPTimeout(0xFFFFFFFFu), 600u);
    EXPECT_EQ(zorv_setTCPTimeout(7200000), 0xFFFFFFFFu);
}

TEST(LibraryFrame, ExportsReportNotOpenBeforeInit) {
    EXPECT_EQ(zorv_getConnCount(), 4294967293u);
    EXPECT_EQ(static_cast<int>(zorv_getConnCount()), ZORV_STATUS_NOT_OPEN);
    // The not-open check leaves apiLock free.
    EXPECT_TRUE(otherThreadCanEnter(&gContext.apiLock));
}

TEST(LibraryFrame, GuardsKeepTheLockBalancedWhenACallbackThrows) {
    auto dispatchLike = [] {
        AutoLock lock(&gContext.apiLock);
        AutoUnlock unlock(&gContext.apiLock);
        EXPECT_TRUE(otherThreadCanEnter(&gContext.apiLock));  // free during the "callback"
        throw std::runtime_error("callback failed");
    };
    EXPECT_THROW(dispatchLike(), std::runtime_error);
    EXPECT_TRUE(otherThreadCanEnter(&gContext.apiLock));
}

TEST(LibraryFrame, OpenGuardHoldsApiLockForItsScopeAndLeavesItOnEveryPath) {
    {
        OpenGuard guard;
        EXPECT_FALSE(guard.open());  // nothing opened the device
        EXPECT_FALSE(otherThreadCanEnter(&gContext.apiLock));
    }
    EXPECT_TRUE(otherThreadCanEnter(&gContext.apiLock));
    // An exception out of the guarded work (a platform call that throws, say) leaves it too.
    auto guardedWork = [] {
        OpenGuard guard;
        throw std::runtime_error("platform call failed");
    };
    EXPECT_THROW(guardedWork(), std::runtime_error);
    EXPECT_TRUE(otherThreadCanEnter(&gContext.apiLock));
}

TEST(LibraryFrame, AutoUnlockReleasesAFullyHeldLockOnlyForItsScope) {
    AutoLock lock(&gContext.apiLock);
    EXPECT_FALSE(otherThreadCanEnter(&gContext.apiLock));
    {
        AutoUnlock unlock(&gContext.apiLock);
        EXPECT_TRUE(otherThreadCanEnter(&gContext.apiLock));
    }
    EXPECT_FALSE(otherThreadCanEnter(&gContext.apiLock));
}

// zorv_free returns only once the reader thread itself has ended: after its stop signal the
// thread still runs library code, and the signal may be missing altogether when its event could
// not be created at load. The handler's onThreadEnd, the reader's last call into the
// application, looks for a while whether zorv_free has already returned.
TEST(LibraryShutdown, FreeWaitsForTheReaderThreadItselfEvenWithoutItsStopSignal) {
    zorvtest::TempHostRoot root;
    zorvtest::DriverDouble driver("CtrlFreeWait");
    ASSERT_TRUE(driver.serving());
    std::atomic<bool> freed{false};
    struct Handler : zorvtest::NullHandler {
        std::atomic<bool>* freed = nullptr;
        std::atomic<bool> ended{false}, sawFreed{false};
        void onThreadEnd() override {
            for (int i = 0; i < 50 && !*freed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            sawFreed = freed->load();
            ended = true;
        }
    } handler;
    handler.freed = &freed;
    HANDLE stopped = gContext.threadStoppedEvent;
    gContext.threadStoppedEvent = nullptr;  // as if its creation had failed at load
    ASSERT_EQ(zorv_init("FreeWait", &handler), ZORV_STATUS_OK);
    std::thread freeing([&] {
        zorv_free();
        freed = true;
    });
    freeing.join();
    gContext.threadStoppedEvent = stopped;
    EXPECT_TRUE(handler.ended) << "the reader ended after zorv_free had let the handler go";
    EXPECT_FALSE(handler.sawFreed) << "zorv_free returned while the reader still ran";
    EXPECT_EQ(zorv_getConnCount(), 4294967293u);
}

}  // namespace
