// Device I/O of the host stand-in against the driver double: opening, overlapped completion,
// cancellation, and a driver that goes away, on the socket and on the shared rings.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "driver_double.h"
#include "host_root.h"
#include "platform/platform.h"

namespace {

using namespace std::chrono_literals;
using zorvtest::Bytes;
using zorvtest::DriverDouble;
using zorvtest::WriteRule;

// Each test runs with the double offering the shared rings and declining them (on Windows, where
// there are none, once).
class DeviceTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_TRUE(root.ok());
        ASSERT_TRUE(driver.serving());
        driver.offerSharedRings(GetParam());
        event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    }
    void TearDown() override {
        if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
        CloseHandle(event);
    }
    HANDLE open() {
        device = CreateFileA("\\\\.\\CtrlTest", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
#if !defined(_WIN32)
        // The region is mapped on both ends (both in this process) exactly when they agreed on it.
        if (device != INVALID_HANDLE_VALUE) {
            EXPECT_EQ(linkRegionsMapped() >= 2, GetParam());
        }
#endif
        return device;
    }
#if !defined(_WIN32)
    static size_t linkRegionsMapped() {
        std::ifstream maps("/proc/self/maps");
        size_t count = 0;
        for (std::string line; std::getline(maps, line);) count += line.find("/memfd:zorv-link") != std::string::npos;
        return count;
    }
#endif
    OVERLAPPED fresh() {
        OVERLAPPED o{};
        o.hEvent = event;
        return o;
    }

    zorvtest::TempHostRoot root;
    DriverDouble driver{"CtrlTest"};
    HANDLE device = INVALID_HANDLE_VALUE;
    HANDLE event = nullptr;
};

TEST_P(DeviceTest, OpenChecksThePathAndTheNameBeforeReachingOutside) {
#if defined(_WIN32)
    GTEST_SKIP() << "the name rules are the Linux stand-in's device link; Windows resolves names itself";
#endif
    struct Case {
        const char* path;
        DWORD error;
    } cases[] = {
        {"CtrlTest", ERROR_PATH_NOT_FOUND},
        {"\\\\?\\CtrlTest", ERROR_PATH_NOT_FOUND},
        {"\\\\.\\", ERROR_INVALID_NAME},
        {"\\\\.\\.hidden", ERROR_INVALID_NAME},
        {"\\\\.\\..\\registry.reg", ERROR_INVALID_NAME},
        {"\\\\.\\a/b", ERROR_INVALID_NAME},
        {"\\\\.\\with space", ERROR_INVALID_NAME},
        {"\\\\.\\Ctrl\\Test", ERROR_INVALID_NAME},
        {"\\\\.\\CtrlMissing", ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        SetLastError(0);
        EXPECT_EQ(CreateFileA(c.path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error));
    }
    std::string longest = "\\\\.\\" + std::string(64, 'a');
    std::string tooLong = "\\\\.\\" + std::string(65, 'a');
    EXPECT_EQ(CreateFileA(tooLong.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
    EXPECT_EQ(CreateFileA(longest.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_P(DeviceTest, OpenFailsWithTheDriversAnswer) {
#if defined(_WIN32)
    GTEST_SKIP() << "Wine 8.0 returns a handle although the driver completes IRP_MJ_CREATE with an error "
                    "(the double sees the create and counts no connection)";
#endif
    driver.setOpenAnswer(ERROR_SHARING_VIOLATION);
    EXPECT_EQ(open(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    driver.setOpenAnswer(0);
    EXPECT_NE(open(), INVALID_HANDLE_VALUE);
}

TEST_P(DeviceTest, WriteOutcomesFollowTheFirstReply) {
#if defined(_WIN32)
    GTEST_SKIP() << "after a synchronous failure Windows leaves the OVERLAPPED incomplete (996), the stand-in gives the error";
#endif
    ASSERT_NE(open(), INVALID_HANDLE_VALUE);
    const char body[10] = "123456789";
    DWORD count = 77;

    // COMPLETE first: synchronous success sets the event.
    OVERLAPPED o = fresh();
    EXPECT_TRUE(WriteFile(device, body, 10, nullptr, &o));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(GetOverlappedResult(device, &o, &count, FALSE));
    EXPECT_EQ(count, 10u);

    // PENDING first, then COMPLETE with a given count.
    driver.queueWriteRule(WriteRule::acceptLater(4));
    o = fresh();
    EXPECT_FALSE(WriteFile(device, body, 10, nullptr, &o));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(GetOverlappedResult(device, &o, &count, FALSE));
    EXPECT_EQ(count, 4u);

    // Synchronous failure: the error, and no event.
    driver.queueWriteRule(WriteRule::fail(ERROR_ACCESS_DENIED));
    o = fresh();
    EXPECT_FALSE(WriteFile(device, body, 10, nullptr, &o));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_FALSE(GetOverlappedResult(device, &o, &count, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    ASSERT_TRUE(driver.waitForRequests(3, 5s));
    for (const auto& request : driver.requests()) EXPECT_EQ(request.raw, Bytes(body, body + 10));
}

TEST_P(DeviceTest, CancelIoCancelsOnlyTheCallingThreadsRequestsAndDoesNotWait) {
    ASSERT_NE(open(), INVALID_HANDLE_VALUE);
    driver.setWriteRule(WriteRule::pend());
    const char body[4] = {1, 2, 3, 4};
    OVERLAPPED o = fresh();
    ASSERT_FALSE(WriteFile(device, body, 4, nullptr, &o));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    DWORD count = 0;
    EXPECT_FALSE(GetOverlappedResult(device, &o, &count, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
    EXPECT_EQ(o.Internal, static_cast<ULONG_PTR>(STATUS_PENDING));

    std::thread other([&] { EXPECT_TRUE(CancelIo(device)); });
    other.join();
    ASSERT_TRUE(driver.waitForWritesPending(1, 5s));
    EXPECT_EQ(driver.writesCancelled(), 0u);

    EXPECT_TRUE(CancelIo(device));
    EXPECT_FALSE(GetOverlappedResult(device, &o, &count, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(driver.writesCancelled(), 1u);
}

TEST_P(DeviceTest, ReadDeliversAWholeBatchOfTheLargestSizeInOneDatagram) {
    ASSERT_NE(open(), INVALID_HANDLE_VALUE);
    Bytes big(163840);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 7);
    std::vector<unsigned char> buffer(163840);
    OVERLAPPED o = fresh();
    ASSERT_FALSE(ReadFile(device, buffer.data(), 163840, nullptr, &o));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    driver.queueBatch(big);
    DWORD count = 0;
    EXPECT_TRUE(GetOverlappedResult(device, &o, &count, TRUE));
    EXPECT_EQ(count, 163840u);
    EXPECT_EQ(buffer, std::vector<unsigned char>(big.begin(), big.end()));

    // A batch ready before the read completes it at once; a smaller read gets at most its size.
    driver.queueBatch(Bytes(100, 0x5a));
    o = fresh();
    EXPECT_TRUE(ReadFile(device, buffer.data(), 40, nullptr, &o));
    EXPECT_TRUE(GetOverlappedResult(device, &o, &count, FALSE));
    EXPECT_EQ(count, 40u);
}

TEST_P(DeviceTest, ReportedCountNeverExceedsTheBytesDelivered) {
    ASSERT_NE(open(), INVALID_HANDLE_VALUE);
    driver.queueBatch(Bytes(10, 1), 5000);
    std::vector<unsigned char> buffer(64);
    OVERLAPPED o = fresh();
    DWORD count = 0;
    ASSERT_TRUE(ReadFile(device, buffer.data(), 64, nullptr, &o));
    EXPECT_TRUE(GetOverlappedResult(device, &o, &count, FALSE));
    EXPECT_EQ(count, 10u);
}

TEST_P(DeviceTest, DeviceIoControlWithoutOverlappedWaitsForTheAnswer) {
    ASSERT_NE(open(), INVALID_HANDLE_VALUE);
    zorvtest::AddressAnswer answer;
    answer.address = zorvtest::ipv4Address(0x7f000001, 80);
    driver.setAddressAnswer(answer);
    unsigned char block[44] = {};
    block[12] = 28;
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(device, 0x220194, block, 44, block, 44, &returned, nullptr));
    EXPECT_EQ(returned, 44u);
    EXPECT_EQ(memcmp(block + 16, answer.address.data(), 28), 0);
    EXPECT_FALSE(DeviceIoControl(device, 0x220000, block, 44, block, 44, &returned, nullptr));
}

TEST_P(DeviceTest, OneShotAddressAnswersComeFirstInTheirOrderThenTheStandingOne) {
    ASSERT_NE(open(), INVALID_HANDLE_VALUE);
    zorvtest::AddressAnswer standing, first, failing;
    standing.address = zorvtest::ipv4Address(0x7f000001, 1);
    first.address = zorvtest::ipv4Address(0x7f000001, 2);
    failing.mode = zorvtest::AddressAnswer::Fail;
    failing.error = ERROR_NOT_FOUND;
    driver.setAddressAnswer(standing);
    driver.queueAddressAnswer(first);
    driver.queueAddressAnswer(failing);
    struct Expected {
        bool ok;
        const zorvtest::Address* address;
    };
    for (Expected want : {Expected{true, &first.address}, Expected{false, nullptr}, Expected{true, &standing.address},
                          Expected{true, &standing.address}}) {
        unsigned char block[44] = {};
        block[12] = 28;
        DWORD returned = 0;
        ASSERT_EQ(DeviceIoControl(device, 0x220194, block, 44, block, 44, &returned, nullptr) != FALSE, want.ok);
        if (want.ok) {
            EXPECT_EQ(memcmp(block + 16, want.address->data(), 28), 0);
        } else {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
        }
    }
}

TEST_P(DeviceTest, ADriverThatGoesAwayAbortsWhatIsOutstandingAndLaterRequestsFail) {
    ASSERT_NE(open(), INVALID_HANDLE_VALUE);
    unsigned char buffer[32];
    OVERLAPPED o = fresh();
    ASSERT_FALSE(ReadFile(device, buffer, 32, nullptr, &o));
    ASSERT_TRUE(driver.waitForReadsWaiting(1, 5s));
    driver.dropConnections();
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    DWORD count = 9;
    EXPECT_FALSE(GetOverlappedResult(device, &o, &count, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(count, 0u);

    o = fresh();
    EXPECT_FALSE(WriteFile(device, buffer, 4, nullptr, &o));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
}

TEST_P(DeviceTest, ClosingTheHandleCompletesItsPendingRequestsBeforeItReturns) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows keeps an NTSTATUS in OVERLAPPED.Internal and completes the aborted read after CloseHandle returns";
#endif
    ASSERT_NE(open(), INVALID_HANDLE_VALUE);
    unsigned char buffer[32];
    OVERLAPPED o = fresh();
    ASSERT_FALSE(ReadFile(device, buffer, 32, nullptr, &o));
    EXPECT_TRUE(CloseHandle(device));
    HANDLE closed = device;
    device = INVALID_HANDLE_VALUE;
    EXPECT_EQ(o.Internal, static_cast<ULONG_PTR>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    DWORD count;
    EXPECT_FALSE(GetOverlappedResult(closed, &o, &count, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

#if defined(_WIN32)
INSTANTIATE_TEST_SUITE_P(Transports, DeviceTest, ::testing::Values(false),
                         [](const ::testing::TestParamInfo<bool>&) { return "Driver"; });
#else
INSTANTIATE_TEST_SUITE_P(Transports, DeviceTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Rings" : "Socket"; });
#endif

}  // namespace
