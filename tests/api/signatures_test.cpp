// The callback and export signatures as applications write them: plain record pointers. A
// handler with these overrides must compile, and a program that declares the exports this way
// must link against the library (a const record pointer changes the mangled name).
#include <gtest/gtest.h>

#include "zorvapi.h"

namespace zorvapi {
// Declared again exactly as an application's own declarations would read; with a const record
// pointer in the library these would be other functions, and the calls below would not link.
ZORVAPI_API _ZORV_STATUS zorv_addRule(_ZORV_RULE* rule, int placement);
ZORVAPI_API _ZORV_STATUS zorv_udpPostSend(unsigned long long id, const unsigned char* remoteAddress,
                                          const char* buf, int len, _ZORV_UDP_OPTIONS* options);
ZORVAPI_API _ZORV_STATUS zorv_udpPostReceive(unsigned long long id, const unsigned char* remoteAddress,
                                             const char* buf, int len, _ZORV_UDP_OPTIONS* options);
}  // namespace zorvapi

namespace {

using namespace zorvapi;

// Every operation overridden with the plain pointer types; `override` fails to compile on any
// mismatch.
class PlainHandler : public ZORV_EventHandler {
public:
    void onThreadStart() override {}
    void onThreadEnd() override {}
    void onTcpConnectRequest(unsigned long long, _ZORV_TCP_CONNECT_REQUEST*) override {}
    void onTcpConnected(unsigned long long, _ZORV_TCP_CONNECTION* connection) override {
        seenFlags = connection->filteringFlags;
    }
    void onTcpClosed(unsigned long long, _ZORV_TCP_CONNECTION*) override {}
    void onTcpReceive(unsigned long long, const char*, int) override {}
    void onTcpSend(unsigned long long, const char*, int) override {}
    void onTcpCanReceive(unsigned long long) override {}
    void onTcpCanSend(unsigned long long) override {}
    void onUdpCreated(unsigned long long, _ZORV_UDP_ENDPOINT*) override {}
    void onUdpConnectRequest(unsigned long long, _ZORV_UDP_CONNECT_REQUEST*) override {}
    void onUdpClosed(unsigned long long, _ZORV_UDP_ENDPOINT*) override {}
    void onUdpReceive(unsigned long long, const unsigned char*, const char*, int, _ZORV_UDP_OPTIONS*) override {}
    void onUdpSend(unsigned long long, const unsigned char*, const char*, int, _ZORV_UDP_OPTIONS*) override {}
    void onUdpCanReceive(unsigned long long) override {}
    void onUdpCanSend(unsigned long long) override {}

    unsigned int seenFlags = 0;
};

TEST(Signatures, PlainRecordPointersCompileAndLink) {
    PlainHandler plain;
    ZORV_EventHandler* handler = &plain;
    _ZORV_TCP_CONNECTION connection{};
    connection.filteringFlags = ZORV_FILTER;
    handler->onTcpConnected(1, &connection);
    EXPECT_EQ(plain.seenFlags, unsigned(ZORV_FILTER));

    _ZORV_RULE rule{};
    unsigned char address[ZORV_ADDRESS_SLOT] = {2, 0};
    _ZORV_UDP_OPTIONS options{};
    EXPECT_EQ(zorv_addRule(&rule, 0), ZORV_STATUS_NOT_OPEN);
    EXPECT_EQ(zorv_udpPostSend(1, address, "x", 1, &options), ZORV_STATUS_NOT_OPEN);
    EXPECT_EQ(zorv_udpPostReceive(1, address, "x", 1, &options), ZORV_STATUS_NOT_OPEN);
}

}  // namespace
