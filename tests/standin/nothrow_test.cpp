// Win32 calls of the Linux stand-in fail with an error when memory runs out; they never throw.
// This program replaces the global operator new so that a test can make the Nth allocation of
// the calling thread throw std::bad_alloc, and walks every N through a sequence of calls: each
// call either succeeds or fails with ERROR_NOT_ENOUGH_MEMORY (the registry: ERROR_OUTOFMEMORY),
// and no exception reaches the caller. Other threads (the driver double's, the device's
// receiver) allocate normally.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "driver_double.h"
#include "host_root.h"
#include "platform/platform.h"

namespace {

// -1: off; otherwise the number of allocations of this thread that still succeed.
thread_local long allocationsLeft = -1;
thread_local long allocationsFailed = 0;

void* allocate(std::size_t size) {
    if (allocationsLeft == 0) {
        allocationsLeft = -1;  // one failure per run: every later allocation succeeds
        ++allocationsFailed;
        throw std::bad_alloc();
    }
    if (allocationsLeft > 0) --allocationsLeft;
    if (void* block = std::malloc(size != 0 ? size : 1)) return block;
    throw std::bad_alloc();
}

}  // namespace

// Every form that allocates with malloc is replaced, so that each block goes back the way it came.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace {

// What one run of a sequence saw. Kept in plain fields: nothing may allocate while a run is
// under injection.
struct Outcome {
    int wrongError = 0;  // a call failed with something other than the out-of-memory error
    int threw = 0;       // an exception left a Win32 call
    DWORD lastWrong = 0;
};

// True when the call succeeded; a failed call must report lack of memory.
bool passed(Outcome& run, bool succeeded, DWORD error, DWORD expected = ERROR_NOT_ENOUGH_MEMORY) {
    if (succeeded) return true;
    if (error != expected) {
        ++run.wrongError;
        run.lastWrong = error;
    }
    return false;
}

// Runs `sequence` once for every allocation it makes, failing that allocation, and once more
// without a failure. The sequence stops at its first failed call and cleans up after itself.
template <class Sequence>
void sweep(Sequence sequence) {
    long points = 0;
    for (long n = 0;; ++n) {
        Outcome run;
        allocationsFailed = 0;
        allocationsLeft = n;
        try {
            sequence(run);
        } catch (...) {
            ++run.threw;
        }
        allocationsLeft = -1;
        long failed = allocationsFailed;
        SCOPED_TRACE("allocation " + std::to_string(n) + " failed");
        EXPECT_EQ(run.threw, 0) << "an exception left a Win32 call";
        EXPECT_EQ(run.wrongError, 0) << "error " << run.lastWrong;
        if (run.threw != 0 || failed == 0) break;
        ++points;
        ASSERT_LT(n, 10000) << "the sequence never ran without a failure";
    }
    EXPECT_GT(points, 0) << "the sequence allocates nothing: the test shows nothing";
}

class StandInUnderMemoryFailure : public ::testing::Test {
protected:
    zorvtest::TempHostRoot root_;
};

TEST_F(StandInUnderMemoryFailure, DeviceCallsFailWithAnErrorInsteadOfThrowing) {
    zorvtest::DriverDouble driver("NoThrowDev");
    ASSERT_TRUE(driver.serving());
    sweep([](Outcome& run) {
        HANDLE device = CreateFileA("\\\\.\\NoThrowDev", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr);
        if (!passed(run, device != INVALID_HANDLE_VALUE, GetLastError())) return;
        unsigned char query[44] = {};
        DWORD returned = 0;
        OVERLAPPED overlapped{};
        unsigned char request[16] = {1};
        if (passed(run, DeviceIoControl(device, 0x220194, query, sizeof query, query, sizeof query, &returned, nullptr),
                   GetLastError()) &&
            passed(run, WriteFile(device, request, sizeof request, nullptr, &overlapped) ||
                            GetLastError() == ERROR_IO_PENDING,
                   GetLastError()) &&
            passed(run, GetOverlappedResult(device, &overlapped, &returned, TRUE), GetLastError()))
            passed(run, CancelIo(device), GetLastError());
        CloseHandle(device);
    });
}

TEST_F(StandInUnderMemoryFailure, RegistryCallsFailWithAnErrorInsteadOfThrowing) {
    sweep([](Outcome& run) {
        HKEY key;
        LSTATUS status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\NoThrow", 0, nullptr, 0, KEY_ALL_ACCESS,
                                         nullptr, &key, nullptr);
        if (!passed(run, status == ERROR_SUCCESS, DWORD(status), ERROR_OUTOFMEMORY)) return;
        DWORD value = 7, size = sizeof value;
        status = RegSetValueExA(key, "Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
        if (passed(run, status == ERROR_SUCCESS, DWORD(status), ERROR_OUTOFMEMORY)) {
            status = RegQueryValueExA(key, "Value", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
            if (passed(run, status == ERROR_SUCCESS, DWORD(status), ERROR_OUTOFMEMORY)) {
                status = RegDeleteValueA(key, "Value");
                passed(run, status == ERROR_SUCCESS, DWORD(status), ERROR_OUTOFMEMORY);
            }
        }
        RegCloseKey(key);
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\NoThrow");
    });
}

TEST_F(StandInUnderMemoryFailure, ServiceCallsFailWithAnErrorInsteadOfThrowing) {
    sweep([](Outcome& run) {
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (!passed(run, manager != nullptr, GetLastError())) return;
        SC_HANDLE service = CreateServiceA(manager, "nothrow", "nothrow", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                           SERVICE_SYSTEM_START, SERVICE_ERROR_NORMAL, "system32\\drivers\\nothrow.sys",
                                           "PNP_TDI", nullptr, nullptr, nullptr, nullptr);
        if (passed(run, service != nullptr, GetLastError())) {
            SERVICE_STATUS status;
            if (passed(run, QueryServiceStatus(service, &status), GetLastError()))
                passed(run, DeleteService(service), GetLastError());
            CloseServiceHandle(service);
        }
        // A run that failed half-way may have left the service: the next run starts clean.
        if (SC_HANDLE left = OpenServiceA(manager, "nothrow", SERVICE_ALL_ACCESS)) {
            DeleteService(left);
            CloseServiceHandle(left);
        }
        CloseServiceHandle(manager);
    });
}

unsigned __stdcall doNothing(void*) { return 0; }

TEST_F(StandInUnderMemoryFailure, EventAndThreadCreationFailWithAnErrorInsteadOfThrowing) {
    sweep([](Outcome& run) {
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (!passed(run, event != nullptr, GetLastError())) return;
        uintptr_t thread = _beginthreadex(nullptr, 0, doNothing, nullptr, 0, nullptr);
        if (passed(run, thread != 0, GetLastError())) {
            WaitForSingleObject(reinterpret_cast<HANDLE>(thread), INFINITE);
            CloseHandle(reinterpret_cast<HANDLE>(thread));
        }
        CloseHandle(event);
    });
}

}  // namespace
