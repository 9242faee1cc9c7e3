// A ZORV_EventHandler that does nothing. Tests and benchmarks derive from it and override only
// the callbacks they care about.
#pragma once

#include "zorvapi.h"

namespace zorvtest {

class NullHandler : public zorvapi::ZORV_EventHandler {
public:
    void onThreadStart() override {}
    void onThreadEnd() override {}
    void onTcpConnectRequest(unsigned long long, zorvapi::_ZORV_TCP_CONNECT_REQUEST*) override {}
    void onTcpConnected(unsigned long long, zorvapi::_ZORV_TCP_CONNECTION*) override {}
    void onTcpClosed(unsigned long long, zorvapi::_ZORV_TCP_CONNECTION*) override {}
    void onTcpReceive(unsigned long long, const char*, int) override {}
    void onTcpSend(unsigned long long, const char*, int) override {}
    void onTcpCanReceive(unsigned long long) override {}
    void onTcpCanSend(unsigned long long) override {}
    void onUdpCreated(unsigned long long, zorvapi::_ZORV_UDP_ENDPOINT*) override {}
    void onUdpConnectRequest(unsigned long long, zorvapi::_ZORV_UDP_CONNECT_REQUEST*) override {}
    void onUdpClosed(unsigned long long, zorvapi::_ZORV_UDP_ENDPOINT*) override {}
    void onUdpReceive(unsigned long long, const unsigned char*, const char*, int,
                      zorvapi::_ZORV_UDP_OPTIONS*) override {}
    void onUdpSend(unsigned long long, const unsigned char*, const char*, int,
                   zorvapi::_ZORV_UDP_OPTIONS*) override {}
    void onUdpCanReceive(unsigned long long) override {}
    void onUdpCanSend(unsigned long long) override {}
};

}  // namespace zorvtest
