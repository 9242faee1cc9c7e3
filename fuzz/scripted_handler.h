// The application side of the fuzz targets: a handler that, from its callbacks, calls back
// into the exports as applications do (posts, close, flow, release, rules, socket options, a
// second zorv_init, zorv_free, exceptions, a UDP post larger than the device link carries, which
// must be refused), one action per callback taken from a script.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "null_handler.h"
#include "link/datagram.h"
#include "zorvapi.h"

namespace zorvfuzz {

using namespace zorvapi;

// One action per callback, taken in order from the script; the script's end means no action.
enum Action : uint8_t {
    Nothing,
    PostTcpReceive,
    PostTcpSend,
    CloseTcp,
    ReleaseTcp,
    FlowTcp,
    PostUdpReceive,
    PostUdpSend,
    FlowUdp,
    ReleaseUdp,
    AddRule,
    DeleteRules,
    SetSockOpt,
    ReleaseAll,
    CountConnections,
    SetTimeout,
    FreeFromCallback,
    Throw,
    InitAgain,
    BadArguments,
    PostUdpOversized,
    ActionCount
};

class ScriptedHandler : public zorvtest::NullHandler {
public:
    // `driverName` is what a second zorv_init names.
    ScriptedHandler(const char* driverName, std::vector<uint8_t> script)
        : driverName_(driverName), script_(std::move(script)) {}

    void onThreadStart() override { act(0, nullptr, 0); }
    void onThreadEnd() override { act(0, nullptr, 0); }
    void onTcpConnectRequest(unsigned long long id, _ZORV_TCP_CONNECT_REQUEST* request) override {
        request->filteringFlags ^= nextByte();  // an answer the handler changed
        act(id, nullptr, 0);
    }
    void onTcpConnected(unsigned long long id, _ZORV_TCP_CONNECTION* c) override {
        touch(c, sizeof *c);
        act(id, nullptr, 0);
    }
    void onTcpClosed(unsigned long long id, _ZORV_TCP_CONNECTION* c) override {
        touch(c, sizeof *c);
        act(id, nullptr, 0);
    }
    void onTcpReceive(unsigned long long id, const char* buf, int len) override {
        touch(buf, size_t(len));
        act(id, buf, len);
    }
    void onTcpSend(unsigned long long id, const char* buf, int len) override {
        touch(buf, size_t(len));
        act(id, buf, len);
    }
    void onTcpCanReceive(unsigned long long id) override { act(id, nullptr, 0); }
    void onTcpCanSend(unsigned long long id) override { act(id, nullptr, 0); }
    void onUdpCreated(unsigned long long id, _ZORV_UDP_ENDPOINT* e) override {
        touch(e, sizeof *e);
        act(id, nullptr, 0);
    }
    void onUdpConnectRequest(unsigned long long id, _ZORV_UDP_CONNECT_REQUEST* request) override {
        request->remoteAddress[0] ^= nextByte();
        act(id, nullptr, 0);
    }
    void onUdpClosed(unsigned long long id, _ZORV_UDP_ENDPOINT* e) override {
        touch(e, sizeof *e);
        act(id, nullptr, 0);
    }
    void onUdpReceive(unsigned long long id, const unsigned char* address, const char* buf, int len,
                      _ZORV_UDP_OPTIONS* options) override {
        udp(id, address, buf, len, options);
    }
    void onUdpSend(unsigned long long id, const unsigned char* address, const char* buf, int len,
                   _ZORV_UDP_OPTIONS* options) override {
        udp(id, address, buf, len, options);
    }
    void onUdpCanReceive(unsigned long long id) override { act(id, nullptr, 0); }
    void onUdpCanSend(unsigned long long id) override { act(id, nullptr, 0); }

private:
    uint8_t nextByte() { return next_ < script_.size() ? script_[next_++] : 0; }

    // Reads every byte the library hands over, so that ASan sees a pointer past its data.
    void touch(const void* p, size_t size) {
        const auto* b = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < size; ++i) sink_ += b[i];
    }

    void udp(unsigned long long id, const unsigned char* address, const char* buf, int len,
             _ZORV_UDP_OPTIONS* options) {
        touch(address, 28);
        touch(buf, size_t(len));
        touch(options, 8 + size_t(options->optionsLength));
        lastAddress_.assign(address, address + 28);
        act(id, buf, len, options);
    }

    void act(unsigned long long eventId, const char* data, int len, _ZORV_UDP_OPTIONS* options = nullptr) {
        const uint8_t byte = nextByte();
        const uint8_t variant = byte >> 5;
        const auto action = static_cast<Action>((byte & 31) % ActionCount);
        // Mostly the event's own id; sometimes one the library is unlikely to know.
        const unsigned long long id = (variant & 4) != 0 ? eventId ^ 1 : eventId;
        // Data: what the event carried, or a buffer of a chosen size around the limits.
        static const int sizes[] = {0, 1, 8192, 8193, 16385, 40000, 131072, 131073};
        static std::vector<char> filler(131073, 'x');
        if (data == nullptr || (variant & 1) != 0) {
            len = sizes[variant];
            data = filler.data();
        }
        unsigned char address[28] = {2, 0};
        if (lastAddress_.size() == 28 && (variant & 2) == 0) std::memcpy(address, lastAddress_.data(), 28);
        else if ((variant & 2) != 0) address[0] = 23;

        switch (action) {
            case Nothing:
                break;
            case PostTcpReceive:
                zorv_tcpPostReceive(id, data, len);
                break;
            case PostTcpSend:
                zorv_tcpPostSend(id, data, len);
                break;
            case CloseTcp:
                zorv_tcpClose(id);
                break;
            case ReleaseTcp:
                zorv_tcpDisableFiltering(id);
                break;
            case FlowTcp:
                zorv_tcpSetConnectionState(id, variant & 1);
                break;
            case PostUdpReceive:
            case PostUdpSend: {
                // The event's own options record, none, or one with option bytes.
                struct {
                    unsigned int flags;
                    int optionsLength;
                    unsigned char bytes[16];
                } own = {variant, (variant & 1) != 0 ? 16 : 0, {}};
                _ZORV_UDP_OPTIONS* o = options;
                if (o == nullptr || (variant & 2) != 0) o = reinterpret_cast<_ZORV_UDP_OPTIONS*>(&own);
                if (action == PostUdpReceive) zorv_udpPostReceive(id, address, data, len, o);
                else zorv_udpPostSend(id, address, data, len, (variant & 4) != 0 ? nullptr : o);
                break;
            }
            case FlowUdp:
                zorv_udpSetConnectionState(id, variant & 1);
                break;
            case ReleaseUdp:
                zorv_udpDisableFiltering(id);
                break;
            case AddRule: {
                _ZORV_RULE rule{};
                rule.protocol = 6;
                rule.action = variant;
                zorv_addRule(&rule, variant & 1);
                break;
            }
            case DeleteRules:
                zorv_deleteRules();
                break;
            case SetSockOpt: {
                static const int optionLengths[] = {0, 4, 1, 64, -1, 4, 1000, 4};
                const char value[1000] = {1};
                zorv_tcpSetSockOpt(id, variant, value, optionLengths[variant]);
                break;
            }
            case ReleaseAll:
                zorv_disableFiltering();  // waits on the virtual clock: returns at once here
                break;
            case CountConnections:
                sink_ += zorv_getConnCount();
                break;
            case SetTimeout:
                zorv_setTCPTimeout(variant * 1000u);
                break;
            case FreeFromCallback:
                zorv_free();  // outside the contract; must not wait for this very thread
                break;
            case Throw:
                throw std::runtime_error("handler failure");
            case InitAgain:
                zorv_init(driverName_, this);
                break;
            case BadArguments:
                zorv_tcpPostSend(id, nullptr, 10);
                zorv_tcpPostReceive(id, data, -1);
                zorv_udpPostSend(id, nullptr, data, 1, nullptr);
                zorv_udpPostReceive(id, address, nullptr, 5, nullptr);
                zorv_addRule(nullptr, 0);
                zorv_tcpSetSockOpt(id, 1, nullptr, 4);
                break;
            case PostUdpOversized: {
                // The largest datagram with options that make its request one byte, or many
                // bytes, larger than the device link carries: refused, never queued.
                static std::vector<unsigned char> record(8 + 100000, 'o');
                const int optionBytes = (variant & 1) != 0
                                            ? 100000
                                            : int(zorvlink::LINK_MAX_DATAGRAM - zorvlink::LINK_HEADER_SIZE) -
                                                  (16 + 8 + 28 + 131072) + 1;
                std::memcpy(record.data(), &variant, 1);
                std::memcpy(record.data() + 4, &optionBytes, 4);
                auto* big = reinterpret_cast<_ZORV_UDP_OPTIONS*>(record.data());
                const _ZORV_STATUS status = (variant & 2) != 0 ? zorv_udpPostReceive(id, address, filler.data(), 131072, big)
                                                               : zorv_udpPostSend(id, address, filler.data(), 131072, big);
                if (status == ZORV_STATUS_OK) {
                    std::fprintf(stderr, "fuzz: a UDP post larger than the device link carries was taken\n");
                    std::abort();
                }
                break;
            }
            case ActionCount:
                break;
        }
    }

    const char* driverName_;
    std::vector<uint8_t> script_;
    size_t next_ = 0;
    std::vector<unsigned char> lastAddress_;
    volatile unsigned sink_ = 0;
};

}  // namespace zorvfuzz
