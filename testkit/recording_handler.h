// A ZORV_EventHandler that records every callback in order and can run an action on each, so
// that tests can answer events (post data back, call exports, throw) from the reader thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "zorvapi.h"

namespace zorvtest {

struct Callback {
    enum Kind {
        ThreadStart, ThreadEnd, TcpConnectRequest, TcpConnected, TcpClosed, TcpReceive, TcpSend,
        TcpCanReceive, TcpCanSend, UdpCreated, UdpConnectRequest, UdpClosed, UdpReceive, UdpSend,
        UdpCanReceive, UdpCanSend,
    };
    Callback(Kind kind, unsigned long long id = 0, std::string data = {}, std::string address = {},
             std::string options = {})
        : kind(kind), id(id), data(std::move(data)), address(std::move(address)), options(std::move(options)) {}
    Kind kind;
    unsigned long long id;
    std::string data;     // the bytes of buf (data events), or of the record the pointer shows
    std::string address;  // UDP data events: the 28-byte address slot
    std::string options;  // UDP data events: the 8-byte options header and the option bytes
};

const char* callbackName(Callback::Kind kind);

class RecordingHandler : public zorvapi::ZORV_EventHandler {
public:
    // Runs on the reader thread after the callback was recorded; may call exports or throw.
    // For connect requests the action may change the request record in place through
    // `request`. Set actions before zorv_init.
    using Action = std::function<void(const Callback&)>;
    void on(Callback::Kind kind, Action action);
    void onConnectRequest(std::function<void(unsigned long long, zorvapi::_ZORV_TCP_CONNECT_REQUEST*)> action);

    std::vector<Callback> callbacks() const;
    std::vector<Callback> callbacksOf(Callback::Kind kind) const;
    size_t count(Callback::Kind kind) const;
    // Waits (real time, at most `limit`) until `kind` was called at least `count` times.
    bool waitFor(Callback::Kind kind, size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));

    void onThreadStart() override;
    void onThreadEnd() override;
    void onTcpConnectRequest(unsigned long long id, zorvapi::_ZORV_TCP_CONNECT_REQUEST* request) override;
    void onTcpConnected(unsigned long long id, zorvapi::_ZORV_TCP_CONNECTION* connection) override;
    void onTcpClosed(unsigned long long id, zorvapi::_ZORV_TCP_CONNECTION* connection) override;
    void onTcpReceive(unsigned long long id, const char* buf, int len) override;
    void onTcpSend(unsigned long long id, const char* buf, int len) override;
    void onTcpCanReceive(unsigned long long id) override;
    void onTcpCanSend(unsigned long long id) override;
    void onUdpCreated(unsigned long long id, zorvapi::_ZORV_UDP_ENDPOINT* endpoint) override;
    void onUdpConnectRequest(unsigned long long id, zorvapi::_ZORV_UDP_CONNECT_REQUEST* request) override;
    void onUdpClosed(unsigned long long id, zorvapi::_ZORV_UDP_ENDPOINT* endpoint) override;
    void onUdpReceive(unsigned long long id, const unsigned char* remoteAddress, const char* buf, int len,
                      zorvapi::_ZORV_UDP_OPTIONS* options) override;
    void onUdpSend(unsigned long long id, const unsigned char* remoteAddress, const char* buf, int len,
                   zorvapi::_ZORV_UDP_OPTIONS* options) override;
    void onUdpCanReceive(unsigned long long id) override;
    void onUdpCanSend(unsigned long long id) override;

private:
    void record(Callback callback);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Callback> callbacks_;
    Action actions_[16];
    std::function<void(unsigned long long, zorvapi::_ZORV_TCP_CONNECT_REQUEST*)> connectAction_;
};

}  // namespace zorvtest
