// A filter that passes every connection and every byte through unchanged and counts them.
// Start from here: every callback shows what a filter must do with its event.
#pragma once

#include <atomic>

#include <zorvapi.h>

class PassThroughFilter : public zorvapi::ZORV_EventHandler {
public:
    std::atomic<unsigned long long> tcpConnections{0};
    std::atomic<unsigned long long> udpSockets{0};
    std::atomic<unsigned long long> bytesIn{0};   // toward the local application
    std::atomic<unsigned long long> bytesOut{0};  // toward the peer

    void onThreadStart() override {}
    void onThreadEnd() override {}

    // Leaving the request as it is lets the connection go ahead, filtered.
    void onTcpConnectRequest(unsigned long long, zorvapi::_ZORV_TCP_CONNECT_REQUEST*) override {}
    void onTcpConnected(unsigned long long, zorvapi::_ZORV_TCP_CONNECTION*) override { ++tcpConnections; }
    void onTcpClosed(unsigned long long, zorvapi::_ZORV_TCP_CONNECTION*) override {}

    // Data reaches its destination only when the filter posts it. An empty buffer is the end of
    // that direction's stream; posting it on passes the end on.
    void onTcpReceive(unsigned long long id, const char* buf, int len) override {
        bytesIn += static_cast<unsigned long long>(len);
        postReceive(id, buf, len);
    }
    void onTcpSend(unsigned long long id, const char* buf, int len) override {
        bytesOut += static_cast<unsigned long long>(len);
        postSend(id, buf, len);
    }
    void onTcpCanReceive(unsigned long long) override {}
    void onTcpCanSend(unsigned long long) override {}

    void onUdpCreated(unsigned long long, zorvapi::_ZORV_UDP_ENDPOINT*) override { ++udpSockets; }
    void onUdpConnectRequest(unsigned long long, zorvapi::_ZORV_UDP_CONNECT_REQUEST*) override {}
    void onUdpClosed(unsigned long long, zorvapi::_ZORV_UDP_ENDPOINT*) override {}
    void onUdpReceive(unsigned long long id, const unsigned char* remoteAddress, const char* buf, int len,
                      zorvapi::_ZORV_UDP_OPTIONS* options) override {
        bytesIn += static_cast<unsigned long long>(len);
        zorvapi::zorv_udpPostReceive(id, remoteAddress, buf, len, options);
    }
    void onUdpSend(unsigned long long id, const unsigned char* remoteAddress, const char* buf, int len,
                   zorvapi::_ZORV_UDP_OPTIONS* options) override {
        bytesOut += static_cast<unsigned long long>(len);
        zorvapi::zorv_udpPostSend(id, remoteAddress, buf, len, options);
    }
    void onUdpCanReceive(unsigned long long) override {}
    void onUdpCanSend(unsigned long long) override {}

protected:
    // Where TCP data is posted: the library, or a component that stands between it and the
    // filter (the TLS interception of zorvtls.h takes the plaintext of what it decrypts).
    virtual _ZORV_STATUS postSend(unsigned long long id, const char* buf, int len) {
        return zorvapi::zorv_tcpPostSend(id, buf, len);
    }
    virtual _ZORV_STATUS postReceive(unsigned long long id, const char* buf, int len) {
        return zorvapi::zorv_tcpPostReceive(id, buf, len);
    }
};
