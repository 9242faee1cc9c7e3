// The library frame before zorv_init: the context at load, the two small exports, the guards.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "frame/context.h"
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

}  // namespace
