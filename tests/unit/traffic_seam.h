// The registry with a device: a fresh host root, the driver double serving it, and the
// double's device opened into gContext.deviceHandle as zorv_init opens it, so posts, flow
// requests, rules and socket options reach the double and can be read off its request log.
// Records come from driver events, as in the running library: newTcp and newUdp dispatch a
// connected or created event to a recording handler that does nothing else.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "connections/dispatch.h"
#include "driver_double.h"
#include "host_root.h"
#include "recording_handler.h"
#include "tables_seam.h"
#include "wire.h"

class DeviceSeam : public ConnectionsSeam {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.ok());
        ASSERT_TRUE(driver.serving());
        ConnectionsSeam::SetUp();
        HANDLE device = CreateFileA("\\\\.\\CtrlTraffic", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        AutoLock lock(&gContext.apiLock);
        EnterCriticalSection(&gContext.writeLock);
        gContext.deviceHandle = device;
        LeaveCriticalSection(&gContext.writeLock);
        gContext.handler = &silent_;
    }

    void TearDown() override {
        {
            AutoLock lock(&gContext.apiLock);
            gContext.handler = nullptr;
        }
        closeDevice();
        ConnectionsSeam::TearDown();
    }

    static TcpRecord* newTcp(uint64_t id, unsigned int flags = 0x2) {
        zorvapi::_ZORV_TCP_CONNECTION info{};
        info.filteringFlags = flags;
        dispatch(zorvtest::tcpConnected(id, info));
        return findTcp(id);
    }
    static UdpRecord* newUdp(uint64_t id) {
        zorvapi::_ZORV_UDP_ENDPOINT info{};
        info.ipFamily = 2;
        dispatch(zorvtest::udpCreated(id, info));
        return findUdp(id);
    }
    static void dispatch(zorvtest::Bytes event) { dispatchMessage(reinterpret_cast<DriverMessage*>(event.data())); }

    // As zorv_free closes it: the handle goes invalid under apiLock and writeLock.
    static void closeDevice() {
        AutoLock lock(&gContext.apiLock);
        EnterCriticalSection(&gContext.writeLock);
        HANDLE device = gContext.deviceHandle.exchange(INVALID_HANDLE_VALUE);
        LeaveCriticalSection(&gContext.writeLock);
        if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
    }

    // The decoded writes the double received, in order.
    std::vector<zorvtest::Decoded> writes() const {
        std::vector<zorvtest::Decoded> out;
        for (const zorvtest::RecordedRequest& r : driver.requests())
            if (r.kind == zorvtest::RecordedRequest::Write) out.push_back(r.message);
        return out;
    }
    std::vector<zorvtest::Bytes> rawWrites() const {
        std::vector<zorvtest::Bytes> out;
        for (const zorvtest::RecordedRequest& r : driver.requests())
            if (r.kind == zorvtest::RecordedRequest::Write) out.push_back(r.raw);
        return out;
    }
    size_t writeCount() const { return writes().size(); }

    // Payload lengths of the messages waiting in a queue, head first.
    static std::vector<uint32_t> queuedLengths(ListLink* queue) {
        std::vector<uint32_t> lengths;
        AutoLock lock(&gContext.apiLock);
        for (ListLink* n = queue->next; n != queue; n = n->next)
            lengths.push_back(+queuedMessageOfLink(n)->message.length);
        return lengths;
    }

private:
    zorvtest::RecordingHandler silent_;  // takes the callbacks of the dispatched events
    zorvtest::TempHostRoot root_;

protected:
    zorvtest::DriverDouble driver{"CtrlTraffic"};
};
