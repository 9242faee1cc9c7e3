// The library as the reader thread sees it while open: a device opened on the driver double,
// the lists, tables and pool set up as zorv_init leaves them, and a recording handler. Tests
// call dispatchMessage, sweepIdleConnections and processPendingDisables directly on the test
// thread, which plays the reader; records come from driver events.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "connections/dispatch.h"
#include "connections/pool.h"
#include "connections/tables.h"
#include "driver_double.h"
#include "frame/context.h"
#include "frame/init.h"
#include "host_root.h"
#include "platform/system.h"
#include "platform/testhooks.h"
#include "wire.h"

namespace enginetest {

using zorvtest::Address;
using zorvtest::Bytes;

// True when another thread can take apiLock right now, that is when no thread holds it.
inline bool apiLockFreeForOthers() {
    bool free = false;
    std::thread probe([&free] {
        if (TryEnterCriticalSection(&gContext.apiLock)) {
            free = true;
            LeaveCriticalSection(&gContext.apiLock);
        }
    });
    probe.join();
    return free;
}

// One handler call as the handler saw it.
struct Call {
    std::string what;  // the operation without "on": "TcpConnected", "UdpReceive", ...
    uint64_t id = 0;
    Bytes bytes;       // the record (67 or 34 bytes) or the data
    int length = 0;    // data length (data events)
    Address address{};  // UDP data events
    Bytes optionsHeader;  // UDP data events: the first 8 bytes of the options record
    bool lockFree = false;  // apiLock was free for other threads during the call
};

class RecordingHandler : public zorvapi::ZORV_EventHandler {
public:
    std::vector<Call> calls;
    // Runs inside every event callback, after the call is recorded; may throw or call exports.
    std::function<void(Call&, void* mutableRecord)> during;

    void onThreadStart() override {}
    void onThreadEnd() override {}
    void onTcpConnectRequest(unsigned long long id, zorvapi::_ZORV_TCP_CONNECT_REQUEST* r) override {
        record("TcpConnectRequest", id, r, sizeof *r, r);
    }
    void onTcpConnected(unsigned long long id, zorvapi::_ZORV_TCP_CONNECTION* c) override {
        record("TcpConnected", id, c, sizeof *c);
    }
    void onTcpClosed(unsigned long long id, zorvapi::_ZORV_TCP_CONNECTION* c) override {
        record("TcpClosed", id, c, sizeof *c);
    }
    void onTcpReceive(unsigned long long id, const char* buf, int len) override {
        record("TcpReceive", id, buf, size_t(len), nullptr, len);
    }
    void onTcpSend(unsigned long long id, const char* buf, int len) override {
        record("TcpSend", id, buf, size_t(len), nullptr, len);
    }
    void onTcpCanReceive(unsigned long long id) override { record("TcpCanReceive", id, nullptr, 0); }
    void onTcpCanSend(unsigned long long id) override { record("TcpCanSend", id, nullptr, 0); }
    void onUdpCreated(unsigned long long id, zorvapi::_ZORV_UDP_ENDPOINT* e) override {
        record("UdpCreated", id, e, sizeof *e);
    }
    void onUdpConnectRequest(unsigned long long id, zorvapi::_ZORV_UDP_CONNECT_REQUEST* r) override {
        record("UdpConnectRequest", id, r, sizeof *r, r);
    }
    void onUdpClosed(unsigned long long id, zorvapi::_ZORV_UDP_ENDPOINT* e) override {
        record("UdpClosed", id, e, sizeof *e);
    }
    void onUdpReceive(unsigned long long id, const unsigned char* address, const char* buf, int len,
                      zorvapi::_ZORV_UDP_OPTIONS* options) override {
        udp("UdpReceive", id, address, buf, len, options);
    }
    void onUdpSend(unsigned long long id, const unsigned char* address, const char* buf, int len,
                   zorvapi::_ZORV_UDP_OPTIONS* options) override {
        udp("UdpSend", id, address, buf, len, options);
    }
    void onUdpCanReceive(unsigned long long id) override { record("UdpCanReceive", id, nullptr, 0); }
    void onUdpCanSend(unsigned long long id) override { record("UdpCanSend", id, nullptr, 0); }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const Call& c : calls) out.push_back(c.what);
        return out;
    }

private:
    Call& add(const char* what, uint64_t id, const void* bytes, size_t size, int length) {
        Call c;
        c.what = what;
        c.id = id;
        const auto* b = static_cast<const unsigned char*>(bytes);
        if (b != nullptr) c.bytes.assign(b, b + size);  // reads every byte: ASan sees overreads
        c.length = length;
        c.lockFree = apiLockFreeForOthers();
        calls.push_back(std::move(c));
        return calls.back();
    }
    void record(const char* what, uint64_t id, const void* bytes, size_t size, void* mutableRecord = nullptr,
                int length = 0) {
        Call& c = add(what, id, bytes, size, length);
        if (during) during(c, mutableRecord);
    }
    void udp(const char* what, uint64_t id, const unsigned char* address, const char* buf, int len,
             const zorvapi::_ZORV_UDP_OPTIONS* options) {
        Call& c = add(what, id, buf, size_t(len), len);
        std::memcpy(c.address.data(), address, c.address.size());
        const auto* o = reinterpret_cast<const unsigned char*>(options);
        c.optionsHeader.assign(o, o + 8 + options->optionsLength);
        if (during) during(c, nullptr);
    }
};

// A TCP connection record as the driver reports it.
inline zorvapi::_ZORV_TCP_CONNECTION connection(unsigned int flags = zorvapi::ZORV_FILTER) {
    zorvapi::_ZORV_TCP_CONNECTION c{};
    c.filteringFlags = flags;
    c.processId = 1234;
    c.direction = zorvapi::ZORV_DIRECTION_OUT;
    c.ipFamily = 2;
    for (int i = 0; i < 28; ++i) {
        c.localAddress[i] = static_cast<unsigned char>(0xa0 + i);
        c.remoteAddress[i] = static_cast<unsigned char>(0xc0 + i);
    }
    return c;
}

inline zorvapi::_ZORV_UDP_ENDPOINT endpoint() {
    zorvapi::_ZORV_UDP_ENDPOINT e{};
    e.processId = 99;
    e.ipFamily = 2;
    for (int i = 0; i < 28; ++i) e.localAddress[i] = static_cast<unsigned char>(i + 1);
    return e;
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        heapBaseline_ = zorvHostHeapLiveBlocks();
        ASSERT_TRUE(root.ok());
        ASSERT_TRUE(driver.serving());
        HANDLE device = CreateFileA("\\\\.\\CtrlEngine", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        ResetEvent(gContext.stopEvent);
        AutoLock api(&gContext.apiLock);
        {
            AutoLock write(&gContext.writeLock);
            gContext.deviceHandle = device;
        }
        ASSERT_TRUE(setUpConnections());
        gContext.initialized = true;
        gContext.handler = &handler;
        previousTimeout_ = gContext.tcpTimeoutMs;
        previousSweepTick_ = gContext.lastSweepTick;
        open_ = true;
    }

    void TearDown() override {
        zorvHostSetHeapFailure(0, 0);
        if (open_) {
            AutoLock api(&gContext.apiLock);
            gContext.handler = nullptr;
            HANDLE device;
            {
                AutoLock write(&gContext.writeLock);
                device = gContext.deviceHandle.exchange(INVALID_HANDLE_VALUE);
            }
            CloseHandle(device);
            releaseConnections();
            gContext.initialized = false;
            gContext.tcpTimeoutMs = previousTimeout_;
            gContext.lastSweepTick = previousSweepTick_;
        }
        zorvHostSetVirtualTime(false);
        EXPECT_EQ(zorvHostHeapLiveBlocks(), heapBaseline_) << "heap blocks leaked";
    }

    // Dispatches a copy of `message` in a buffer of exactly its size, so that ASan reports any
    // read past its end. Returns the buffer as dispatch left it.
    static Bytes dispatch(const Bytes& message) {
        auto* copy = new unsigned char[message.size()];
        std::memcpy(copy, message.data(), message.size());
        struct Owner {
            unsigned char* p;
            ~Owner() { delete[] p; }
        } owner{copy};
        dispatchMessage(reinterpret_cast<DriverMessage*>(copy));
        return Bytes(copy, copy + message.size());
    }

    // A TCP connection known to the library, reported through MSG_TCP_CONNECTED.
    TcpRecord* connect(uint64_t id, unsigned int flags = zorvapi::ZORV_FILTER) {
        dispatch(zorvtest::tcpConnected(id, connection(flags)));
        handler.calls.clear();
        return findTcp(id);
    }
    UdpRecord* createUdp(uint64_t id) {
        dispatch(zorvtest::udpCreated(id, endpoint()));
        handler.calls.clear();
        return findUdp(id);
    }

    static TcpRecord* findTcp(uint64_t id) {
        AutoLock lock(&gContext.apiLock);
        return findTcpRecord(id);
    }
    static UdpRecord* findUdp(uint64_t id) {
        AutoLock lock(&gContext.apiLock);
        return findUdpRecord(id);
    }
    static uint32_t state(const TcpRecord* r) {
        AutoLock lock(&gContext.apiLock);
        return r->state;
    }
    static uint32_t state(const UdpRecord* r) {
        AutoLock lock(&gContext.apiLock);
        return r->state;
    }
    template <class Record>
    static void setState(Record* r, uint32_t bits) {
        AutoLock lock(&gContext.apiLock);
        r->state |= bits;
    }
    template <class Record>
    static size_t queued(const Record* r, bool receive) {
        AutoLock lock(&gContext.apiLock);
        const ListLink* head = receive ? &r->receiveQueue : &r->sendQueue;
        size_t n = 0;
        for (const ListLink* l = head->next; l != head; l = l->next) ++n;
        return n;
    }
    static std::vector<uint64_t> pendingIds() {
        AutoLock lock(&gContext.apiLock);
        std::vector<uint64_t> ids;
        for (ListLink* l = gContext.pendingDisableList.next; l != &gContext.pendingDisableList; l = l->next)
            ids.push_back(+pendingDisableOfLink(l)->id);
        return ids;
    }
    static std::vector<uint64_t> listedTcpIds() {
        AutoLock lock(&gContext.apiLock);
        std::vector<uint64_t> ids;
        for (ListLink* l = gContext.tcpRecordList.next; l != &gContext.tcpRecordList; l = l->next)
            ids.push_back(+tcpRecordOfLink(l)->entry.id);
        return ids;
    }

    // The writes the driver received from index `from` on (address queries left out).
    std::vector<zorvtest::Decoded> writes(size_t from = 0) const {
        std::vector<zorvtest::Decoded> out;
        auto all = driver.requests();
        for (size_t i = from; i < all.size(); ++i)
            if (all[i].kind == zorvtest::RecordedRequest::Write) out.push_back(all[i].message);
        return out;
    }
    // Codes of those writes, for order checks.
    std::vector<uint32_t> writeCodes(size_t from = 0) const {
        std::vector<uint32_t> codes;
        for (const auto& w : writes(from)) codes.push_back(w.code);
        return codes;
    }
    size_t requestCount() const { return driver.requestCount(); }

    zorvtest::TempHostRoot root;
    zorvtest::DriverDouble driver{"CtrlEngine"};
    RecordingHandler handler;

private:
    long heapBaseline_ = 0;
    uint32_t previousTimeout_ = 0;
    uint32_t previousSweepTick_ = 0;
    bool open_ = false;
};

}  // namespace enginetest
