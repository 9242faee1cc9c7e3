// A device opened on the driver double and installed in the context, as zorv_init leaves it,
// with the block pool ready. Tests of the writer and the reader build on it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "connections/pool.h"
#include "driver_double.h"
#include "frame/context.h"
#include "host_root.h"
#include "platform/testhooks.h"

class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root.ok());
        ASSERT_TRUE(driver.serving());
        HANDLE device = CreateFileA("\\\\.\\CtrlChannel", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        setDevice(device);
        ResetEvent(gContext.stopEvent);
        poolInit();
        pooled = true;
    }
    void TearDown() override {
        HANDLE device = gContext.deviceHandle.load();
        setDevice(INVALID_HANDLE_VALUE);
        if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
        ResetEvent(gContext.stopEvent);
        if (pooled) poolDestroy();
    }
    static void setDevice(HANDLE device) {
        AutoLock api(&gContext.apiLock);
        AutoLock write(&gContext.writeLock);
        gContext.deviceHandle = device;
    }

    zorvtest::TempHostRoot root;
    zorvtest::DriverDouble driver{"CtrlChannel"};
    bool pooled = false;
};
