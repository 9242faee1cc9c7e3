// GetTickCount and Sleep of the Linux stand-in.
#include <chrono>
#include <ctime>
#include <thread>

#include "platform/linux/win32.h"

DWORD GetTickCount() {
    // GetTickCount has the system timer's resolution (10 to 16 ms on Windows); the coarse
    // clock has the kernel tick's, and costs a fraction of the precise one on virtual machines.
    timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    uint64_t ms = uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u;
    return static_cast<DWORD>(ms);
}

void Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
