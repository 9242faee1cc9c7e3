// Events, waits, critical sections and threads of the platform (the stand-in on Linux), and the
// test variant's virtual clock and heap failure injection behind the library's own calls.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/platform.h"
#include "platform/system.h"
#include "platform/testhooks.h"
#if !defined(_WIN32)
#include "platform/linux/spin.h"
#endif

namespace {

class VirtualClock : public ::testing::Test {
protected:
    void SetUp() override {
        zorvHostSetVirtualTime(true);
        zorvHostSetTime(1000);
    }
    void TearDown() override {
        zorvHostSetVirtualTime(false);
    }
};

unsigned __stdcall setAfterStart(void* event) {
    SetEvent(static_cast<HANDLE>(event));
    return 0;
}

TEST(StandInEvents, WaitAnyReportsLowestSignalledIndexAndConsumesOnlyThatAutoResetEvent) {
    HANDLE events[3] = {CreateEventA(nullptr, FALSE, FALSE, nullptr),
                        CreateEventA(nullptr, FALSE, FALSE, nullptr),
                        CreateEventA(nullptr, FALSE, FALSE, nullptr)};
    SetEvent(events[2]);
    SetEvent(events[1]);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 1);
    // Index 1 was consumed, index 2 still holds its signal.
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_TIMEOUT);
    for (HANDLE event : events) EXPECT_TRUE(CloseHandle(event));
}

TEST(StandInEvents, WaitsOverManyHandlesUpToTheLimitSeeEveryHandle) {
    HANDLE events[MAXIMUM_WAIT_OBJECTS + 1];
    for (HANDLE& event : events) event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    for (DWORD count : {DWORD(4), DWORD(5), DWORD(MAXIMUM_WAIT_OBJECTS)}) {
        SCOPED_TRACE(count);
        // Only the last handle is signalled: wait-any finds it, wait-all does not return.
        SetEvent(events[count - 1]);
        EXPECT_EQ(WaitForMultipleObjects(count, events, TRUE, 0), WAIT_TIMEOUT);
        EXPECT_EQ(WaitForMultipleObjects(count, events, FALSE, 0), WAIT_OBJECT_0 + count - 1);
        for (DWORD i = 0; i < count; ++i) SetEvent(events[i]);
        EXPECT_EQ(WaitForMultipleObjects(count, events, TRUE, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForMultipleObjects(count, events, FALSE, 0), WAIT_TIMEOUT);
    }
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, events, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    for (HANDLE event : events) CloseHandle(event);
}

TEST(StandInEvents, ManualResetStaysSignalledUntilResetAutoResetReleasesOneWait) {
    HANDLE manual = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    HANDLE automatic = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);
    // With both signalled, the manual one at index 0 wins and keeps its signal.
    SetEvent(manual);
    SetEvent(automatic);
    HANDLE both[2] = {manual, automatic};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0);
    CloseHandle(manual);
    CloseHandle(automatic);
}

TEST(StandInEvents, WaitAllNeedsEveryHandleAndConsumesAll) {
    HANDLE events[2] = {CreateEventA(nullptr, FALSE, TRUE, nullptr), CreateEventA(nullptr, FALSE, FALSE, nullptr)};
    EXPECT_EQ(WaitForMultipleObjects(2, events, TRUE, 0), WAIT_TIMEOUT);
    SetEvent(events[1]);
    EXPECT_EQ(WaitForMultipleObjects(2, events, TRUE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(events[0], 0), WAIT_TIMEOUT);
    for (HANDLE event : events) CloseHandle(event);
}

TEST(StandInEvents, InfiniteWaitEndsWhenAnotherThreadSignals) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, setAfterStart, event, 0, nullptr));
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);  // a finished thread stays signalled
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
    CloseHandle(thread);
    CloseHandle(event);
}

TEST(StandInEvents, BadHandlesFailTheWaitWithInvalidHandle) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    CloseHandle(event);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(SetEvent(event));
    EXPECT_FALSE(CloseHandle(event));
#if !defined(_WIN32)
    // On Windows this value is also the current process's pseudo-handle, which CloseHandle accepts.
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
#endif
    EXPECT_EQ(WaitForMultipleObjects(0, &event, FALSE, 0), WAIT_FAILED);
}

TEST_F(VirtualClock, FiniteWaitEndsExactlyAtItsVirtualDeadline) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::atomic<DWORD> result{0xDEAD};
    std::thread waiter([&] { result = zorvsys::waitFor(event, 30000); });
    ASSERT_TRUE(zorvHostAwaitTimedWaiters(1, 10000));
    zorvHostAdvanceTime(29999);
    // Still waiting one millisecond before the deadline.
    EXPECT_TRUE(zorvHostAwaitTimedWaiters(1, 100));
    EXPECT_EQ(result.load(), 0xDEADu);
    zorvHostAdvanceTime(1);
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_TIMEOUT);
    EXPECT_EQ(zorvsys::tickCount(), 31000u);
    CloseHandle(event);
}

TEST_F(VirtualClock, SignalBeatsTheVirtualDeadline) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::atomic<DWORD> result{0xDEAD};
    std::thread waiter([&] { result = zorvsys::waitFor(event, 30000); });
    ASSERT_TRUE(zorvHostAwaitTimedWaiters(1, 10000));
    SetEvent(event);
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_OBJECT_0);
    EXPECT_EQ(zorvsys::tickCount(), 1000u);
    CloseHandle(event);
}

TEST_F(VirtualClock, SleepAdvancesTheClockAndTickCountWrapsAt32Bits) {
    zorvHostSetTime(4294967000u);
    EXPECT_EQ(zorvsys::tickCount(), 4294967000u);
    zorvsys::sleepFor(500);
    EXPECT_EQ(zorvsys::tickCount(), 204u);  // (4294967000 + 500) mod 2^32
    EXPECT_EQ(DWORD(zorvsys::tickCount() - 4294967000u), 500u);
}

TEST_F(VirtualClock, ZeroTimeoutNeverBlocksAndIsNotCountedAsTimedWaiter) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(zorvsys::waitFor(event, 0), WAIT_TIMEOUT);
    EXPECT_EQ(zorvHostTimedWaiters(), 0u);
    CloseHandle(event);
}

TEST(StandInCriticalSection, IsRecursiveAndExcludesOtherThreadsUntilFullyLeft) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EnterCriticalSection(&cs);
    auto otherCanEnter = [&] {
        bool entered = false;
        std::thread other([&] {
            entered = TryEnterCriticalSection(&cs);
            if (entered) LeaveCriticalSection(&cs);
        });
        other.join();
        return entered;
    };
    EXPECT_FALSE(otherCanEnter());
    LeaveCriticalSection(&cs);
    EXPECT_FALSE(otherCanEnter());
    LeaveCriticalSection(&cs);
    EXPECT_TRUE(otherCanEnter());
    DeleteCriticalSection(&cs);
}

TEST(StandInThreads, LastErrorIsPerThread) {
    // Both threads hold their own value before either reads it back; between setting and
    // reading there are only event calls, which leave the last error alone when they succeed
    // (joining a thread may not: some C runtimes set it there).
    HANDLE otherSet = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE mainRead = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(otherSet, nullptr);
    ASSERT_NE(mainRead, nullptr);
    DWORD seenByOther = 0xFFFF;
    std::thread other([&] {
        SetLastError(42);
        SetEvent(otherSet);
        WaitForSingleObject(mainRead, INFINITE);
        seenByOther = GetLastError();
    });
    SetLastError(1234);
    WaitForSingleObject(otherSet, INFINITE);
    const DWORD mine = GetLastError();
    SetEvent(mainRead);
    other.join();
    EXPECT_EQ(seenByOther, 42u);
    EXPECT_EQ(mine, 1234u);
    EXPECT_TRUE(CloseHandle(otherSet));
    EXPECT_TRUE(CloseHandle(mainRead));
}

TEST(TestHeap, FailureInjectionSkipsThenFailsTheGivenCount) {
    long before = zorvHostHeapLiveBlocks();
    zorvHostSetHeapFailure(1, 2);
    void* first = zorvsys::heapAllocate(16);
    void* second = zorvsys::heapAllocate(16);
    void* third = zorvsys::heapAllocate(16);
    void* fourth = zorvsys::heapAllocate(16, true);
    zorvHostSetHeapFailure(0, 0);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(third, nullptr);
    ASSERT_NE(fourth, nullptr);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(static_cast<unsigned char*>(fourth)[i], 0);
    EXPECT_EQ(zorvHostHeapLiveBlocks(), before + 2);
    zorvsys::heapRelease(first);
    zorvsys::heapRelease(fourth);
    EXPECT_EQ(zorvHostHeapLiveBlocks(), before);
}

#if !defined(_WIN32)
// The stand-in's busy-polling gate: spinning only right after link traffic, and a wait site
// whose spins keep missing backs off (skips 1, then 2, 4, ... waits) until one succeeds.
TEST(StandInSpinning, AGateSpinsOnlyAfterTrafficAndBacksOffAfterMisses) {
    if (zorvhost::linkSpinMicros() == 0) GTEST_SKIP() << "spinning is off (ZORV_LINK_SPIN_US=0)";
    int checks = 0;
    auto never = [&] {
        ++checks;
        return false;
    };
    auto always = [&] {
        ++checks;
        return true;
    };
    zorvhost::SpinGate gate;
    zorvhost::spin::lastTrafficMicros.store(0);  // long ago
    EXPECT_FALSE(gate.spin(always));
    EXPECT_EQ(checks, 0) << "no recent traffic: not even one look";

    zorvhost::noteLinkTraffic();
    EXPECT_TRUE(gate.spin(always));
    EXPECT_EQ(checks, 1);

    // A miss: the next wait sleeps at once; after a second miss the next two do.
    checks = 0;
    EXPECT_FALSE(gate.spin(never));
    EXPECT_GT(checks, 0);
    checks = 0;
    EXPECT_FALSE(gate.spin(always));
    EXPECT_EQ(checks, 0) << "skipped after one miss";
    zorvhost::noteLinkTraffic();
    EXPECT_FALSE(gate.spin(never));
    checks = 0;
    EXPECT_FALSE(gate.spin(always));
    EXPECT_FALSE(gate.spin(always));
    EXPECT_EQ(checks, 0) << "two skipped after the second miss";
    // A success ends the back-off.
    zorvhost::noteLinkTraffic();
    EXPECT_TRUE(gate.spin(always));
    EXPECT_FALSE(gate.spin(never));
    checks = 0;
    EXPECT_FALSE(gate.spin(always));
    EXPECT_EQ(checks, 0) << "one skipped: the count started again";
    EXPECT_TRUE(gate.spin(always));
}
#endif

}  // namespace
